#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rankvane::text {

// A language's own stop list: Snowball's where it has one, and for English
// (and Porter's English stemmer) the 33 words of Lucene's English analyzer.
// Empty for a language without a list.
std::vector<std::string> language_stop_words(const std::string& language);

}  // namespace rankvane::text
