/*
 * Wraps a libstemmer handle in an owning object and turns the library's null results into
 * exceptions. The handle is made once per language and reused for each word, and the list of
 * algorithm names serves both callers and the constructor's error check.
 */
#include "text/Stemmer.h"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

#include "libstemmer.h"

namespace rankvane::text {

void Stemmer::Delete::operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }

// A null handle can mean an unknown language or a lack of memory; finding the name in Snowball's
// own list tells that it was memory.
Stemmer::Stemmer(const std::string& language) : stemmer_(sb_stemmer_new(language.c_str(), "UTF_8")) {
    if (!stemmer_) {
        const auto& known = snowball_languages();
        if (std::find(known.begin(), known.end(), language) != known.end()) throw std::bad_alloc();
        throw std::invalid_argument("Snowball has no stemmer for '" + language + "'.");
    }
}

std::string_view Stemmer::stem(std::string_view word) {
    // Snowball takes an int length; words that long are left as they are.
    if (word.size() > static_cast<std::size_t>(INT_MAX)) return word;
    // The result lies in the stemmer's own buffer, and its length can be asked for only after this
    // call.
    const sb_symbol* stemmed =
        sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (stemmed == nullptr) throw std::bad_alloc();
    return std::string_view(reinterpret_cast<const char*>(stemmed),
                            static_cast<std::size_t>(sb_stemmer_length(stemmer_.get())));
}

const std::vector<std::string>& snowball_languages() {
    // Built once, on first use, even when threads race for it; the reference stays valid until the
    // program exits.
    static const std::vector<std::string> languages = [] {
        std::vector<std::string> names;
        for (const char** name = sb_stemmer_list(); *name != nullptr; ++name) names.emplace_back(*name);
        std::sort(names.begin(), names.end());
        return names;
    }();
    return languages;
}

// The release of libstemmer_c in third_party/libstemmer_c.
const char* snowball_version() { return "2.0.0"; }

}  // namespace rankvane::text
