/*
 * Cuts the texts into runs of equal size, analyzes the runs in parallel, then walks the parts on
 * the calling thread, so tokens arrive in input order whichever run finished first.
 */
#include "model/Analysis.h"

#include <algorithm>

#include "index/Parallel.h"

namespace rankvane {

namespace {

// Several chunks per thread, so a thread that drew short texts takes more.
constexpr std::size_t kChunksPerThread = 4;
constexpr std::size_t kMinChunkTexts = 16;

}  // namespace

std::vector<text::AnalyzedTexts> analyze_texts(const text::Analyzer& analyzer, const std::vector<std::string_view>& texts) {
    const std::size_t threads = thread_count();
    // Rounded up, so 1000 texts on 8 threads give (1000 + 31) / 32 = 32 texts a chunk; the minimum
    // also keeps the divisor below above zero for no texts.
    const std::size_t grain =
        std::max(kMinChunkTexts, (texts.size() + threads * kChunksPerThread - 1) / (threads * kChunksPerThread));
    std::vector<text::AnalyzedTexts> parts((texts.size() + grain - 1) / grain);
    parallel_chunks(texts.size(), grain, [&](std::size_t begin, std::size_t end) {
        // Relies on chunks beginning at multiples of grain: each then fills its own part, without
        // a lock.
        analyzer.analyze(texts.data() + begin, end - begin, parts[begin / grain]);
    });
    return parts;
}

void count_analyzed(const std::vector<text::AnalyzedTexts>& parts, CorpusCounter& counter) {
    for (const text::AnalyzedTexts& part : parts) {
        for (std::size_t text = 0; text < part.size(); ++text) {
            part.for_each_token(text, [&](std::string_view token) { counter.add_token(token); });
            // Runs for a text without tokens too, keeping document numbers aligned with the texts.
            counter.end_document();
        }
    }
}

TokenBatch analyzed_queries(const text::Analyzer& analyzer, const std::vector<std::string_view>& texts) {
    TokenBatch batch;
    for (const text::AnalyzedTexts& part : analyze_texts(analyzer, texts)) {
        for (std::size_t text = 0; text < part.size(); ++text) {
            part.for_each_token(text, [&](std::string_view token) { batch.add_token(token); });
            batch.end_document();
        }
    }
    return batch;
}

}  // namespace rankvane
