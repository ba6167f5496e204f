#pragma once

// What the analyzer needs to know of a code point: whether it belongs to a
// token and to which bigram script, its case folding and its ASCII folding.
// The tables are generated from the Unicode database (third_party/unicode_tables).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rankvane::text {

enum class CharKind : std::uint8_t { separator = 0, word = 1, han = 2, hiragana = 3, katakana = 4, hangul = 5 };

inline bool is_bigram_script(CharKind kind) { return kind >= CharKind::han; }

struct CharInfo {
    std::uint32_t bits;
    CharKind kind() const { return static_cast<CharKind>(bits & 7u); }
    std::uint32_t case_fold() const { return (bits >> 3) & 0x3FFFu; }
    std::uint32_t ascii_fold() const { return (bits >> 17) & 0x3FFFu; }
    // Marks (M*): they extend the character before them, and ASCII folding drops them.
    bool is_mark() const { return (bits >> 31) != 0; }
};

CharInfo char_info(char32_t code_point);
// The text a folding index stands for (UTF-8).
std::string_view folding_text(std::uint32_t index);
const char* unicode_version();

// Decodes the code point at `text[pos]`; returns the bytes it takes, or 0 for
// a byte that starts no well-formed UTF-8 sequence (surrogates and overlong
// forms included), which the analyzer treats as a separator.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& code_point);
void append_utf8(std::string& out, char32_t code_point);

}  // namespace rankvane::text
