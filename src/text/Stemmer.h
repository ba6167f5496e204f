#pragma once

// One Snowball stemmer (libstemmer_c, UTF-8). A stemmer keeps its working
// buffer between calls, so each thread needs its own.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sb_stemmer;

namespace rankvane::text {

class Stemmer {
public:
    // Throws std::invalid_argument for a language Snowball does not have.
    explicit Stemmer(const std::string& language);
    // The stem of a UTF-8 word; valid until the next call.
    std::string_view stem(std::string_view word);

private:
    struct Delete {
        void operator()(sb_stemmer* stemmer) const;
    };
    std::unique_ptr<sb_stemmer, Delete> stemmer_;
};

// Snowball's algorithms, by their canonical names, sorted.
const std::vector<std::string>& snowball_languages();
const char* snowball_version();

}  // namespace rankvane::text
