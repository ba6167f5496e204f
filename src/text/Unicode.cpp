/*
 * Looks up the properties and folding texts of code points in generated tables, and converts
 * between code points and UTF-8. A lookup gives packed bits, whose folding fields are indexes to
 * pass to folding_text. Decoding is strict and reports ill-formed input as length 0, while
 * encoding takes its code point as given.
 */
#include "text/Unicode.h"

namespace rankvane::text {

namespace {
#include "unicode_tables.inc"
}  // namespace

// The high bits of the code point pick a block number, and the low kBlockBits bits the entry
// within that block. Beyond 0x10FFFF the zero bits mean a separator without foldings, and the
// tables are not read.
CharInfo char_info(char32_t code_point) {
    if (code_point > 0x10FFFF) return CharInfo{0};
    const std::uint32_t block = kStage1[code_point >> kBlockBits];
    return CharInfo{kStage2[(block << kBlockBits) | (code_point & ((1u << kBlockBits) - 1))]};
}

// A text ends where the next one starts, so the offsets need one entry more than there are texts.
std::string_view folding_text(std::uint32_t index) {
    return std::string_view(reinterpret_cast<const char*>(kFoldBytes) + kFoldOffsets[index],
                            kFoldOffsets[index + 1] - kFoldOffsets[index]);
}

const char* unicode_version() { return kUnicodeVersion; }

// `pos` must lie inside the text. `code_point` means something only when the result is not 0, as a
// rejected sequence may already have written it.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    const std::size_t left = text.size() - pos;
    const auto continuation = [&](std::size_t i) { return (byte(pos + i) & 0xC0u) == 0x80u; };
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    // C0 and C1 are left out because they could only start overlong forms. C3 A9 gives (3 << 6) |
    // 0x29 = 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (left < 2 || !continuation(1)) return 0;
        code_point = (char32_t(lead & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The length is tested first, so a sequence cut off by the end of the text is rejected
        // without reading past it.
        if (left < 3 || !continuation(1) || !continuation(2)) return 0;
        code_point = (char32_t(lead & 0x0Fu) << 12) | (char32_t(byte(pos + 1) & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu);
        if (code_point < 0x800 || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
        code_point = (char32_t(lead & 0x07u) << 18) | (char32_t(byte(pos + 1) & 0x3Fu) << 12) |
                     (char32_t(byte(pos + 2) & 0x3Fu) << 6) | (byte(pos + 3) & 0x3Fu);
        if (code_point < 0x10000 || code_point > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

// Does not check for surrogates or values above 0x10FFFF. 0x20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

}  // namespace rankvane::text
