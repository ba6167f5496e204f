#pragma once

// Texts through an analyzer, spread over the thread pool, into the owned
// forms the models read: a counted corpus or a batch of queries. The tokens
// keep the order of the texts, so a corpus fitted from texts has the
// vocabulary, in the same first-occurrence order, that its tokens give.

#include <string_view>
#include <vector>

#include "index/Corpus.h"
#include "text/Analyzer.h"

namespace rankvane {

// The texts' tokens, in consecutive parts that together hold every text in order.
std::vector<text::AnalyzedTexts> analyze_texts(const text::Analyzer& analyzer, const std::vector<std::string_view>& texts);

void count_analyzed(const std::vector<text::AnalyzedTexts>& parts, CorpusCounter& counter);
TokenBatch analyzed_queries(const text::Analyzer& analyzer, const std::vector<std::string_view>& texts);

}  // namespace rankvane
