#pragma once

// The core's tables as index-file arrays, and back. Every array is named
// `name` + "." + its part. Reading checks each array before the table is
// built from it (term ids against the vocabulary, document ids against the
// lengths they index, offsets monotone and inside their arrays), so a table
// read from a file keeps every invariant the query code relies on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index/FreqStore.h"
#include "index/IndexFile.h"
#include "index/TermValues.h"
#include "index/Vocabulary.h"
#include "index/WeightTable.h"

namespace rankvane {

// Token bytes, joined, plus offsets: "terms.bytes" and "terms.offsets".
void write_vocabulary(IndexFileWriter& file, const Vocabulary& vocabulary);
Vocabulary read_vocabulary(const IndexFileReader& file);

void write_term_values(IndexFileWriter& file, const std::string& name, const TermValues& table);
TermValues read_term_values(const IndexFileReader& file, const std::string& name, std::size_t vocabulary_size);

void write_freq(IndexFileWriter& file, const std::string& name, const FreqStore& freq);
FreqStore read_freq(const IndexFileReader& file, const std::string& name, std::size_t vocabulary_size);

// Shared stores (absent rules, listed stores, their documents and rank
// indexes) are written once, however many columns read them.
void write_weight_table(IndexFileWriter& file, const std::string& name, const WeightTable& table);
WeightTable read_weight_table(const IndexFileReader& file, const std::string& name, std::size_t vocabulary_size);

// Checks that `offsets` splits an array of `total` elements into `parts`
// ascending ranges from 0 to total.
void check_offsets(const std::vector<std::uint64_t>& offsets, std::size_t parts, std::size_t total,
                   const std::string& name);

}  // namespace rankvane
