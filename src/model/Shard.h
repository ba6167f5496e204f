#pragma once

#include <vector>

#include "model/Base.h"
#include "model/ShardStatistics.h"

namespace rankvane {

// Weighs a shard, fitted on its own documents, from the statistics of the
// whole corpus, with the parameters of its own fit: afterwards its weights,
// idf, df and avgdl (BM25F: field_avgdl, total_df) are those of one model
// fitted on the whole corpus, restricted to the shard's documents.
// `log_sums` is read by BM25T alone: each corpus term's final sum_log_c.
// Expects the caller to hold the model's lock alone.
void weigh_shard(Base& model, const CorpusStatistics& corpus, const std::vector<double>& log_sums);

}  // namespace rankvane
