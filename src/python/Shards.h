#pragma once

// Sharded fits from Python: a shard's own counts out, the whole corpus's
// statistics in, each core call with the interpreter lock released.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "model/Base.h"

namespace rankvane {

// (doc_n, length_sums, terms, df): per field (one but for BM25F) the integer
// sum of the lengths and the df of every term of the shard, in id order.
using ShardCountsTuple = std::tuple<std::uint64_t, std::vector<std::uint64_t>, std::vector<std::string>,
                                    std::vector<std::vector<double>>>;
ShardCountsTuple shard_counts_of(Base& model);

void weigh_shard_with(Base& model, std::uint64_t doc_n, std::vector<double> avgdl, std::vector<std::string> terms,
                      std::vector<std::vector<double>> df, std::vector<double> log_sums);

// BM25T's ordered pass: `sums` continued over this shard's documents.
std::vector<double> continue_shard_log_sums(Base& model, double avgdl, std::vector<std::string> terms,
                                            std::vector<double> sums);

}  // namespace rankvane
