#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rankvane {

// A corpus split into shards, each a model of a contiguous run of its
// documents, is weighed exactly as one model of the whole corpus when every
// shard weighs its documents from the statistics of the whole corpus. These
// are what the shards hand in and what they are handed back.

// One shard's own counts. Every table is per field: one field for every
// class but BM25F.
struct ShardCounts {
    std::uint64_t doc_n = 0;
    // Integer sums, so that gathering them loses nothing.
    std::vector<std::uint64_t> length_sums;
    // The shard's vocabulary in id order (first use within the shard).
    std::vector<std::string> terms;
    // Parallel to terms; 0.0 where the field lacks the term.
    std::vector<std::vector<double>> df;
};

// The statistics of the whole corpus.
struct CorpusStatistics {
    std::uint64_t doc_n = 0;
    std::vector<double> avgdl;
    std::vector<std::string> terms;
    std::vector<std::vector<double>> df;
};

}  // namespace rankvane
