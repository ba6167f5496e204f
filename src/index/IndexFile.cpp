/*
 * Writes and reads an index as a single file in the safetensors layout: an 8-byte header length, a
 * JSON header naming each array's dtype, shape and byte range, then the arrays' raw bytes back to
 * back. The writer collects pointers to arrays, hashes them in file order, builds the header
 * around that checksum, and puts the result in place through a temporary file and a rename. The
 * reader takes the bytes from memory or from a mapping, and both routes end in parse_owned, which
 * parses the header, checks that the ranges tile the data, then checks format, version and, on
 * request, checksum. Malformed content throws std::invalid_argument, a failed system call
 * std::system_error.
 */
#include "index/IndexFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>
#include <sstream>
#include <system_error>

namespace rankvane {

// ---- checksum -------------------------------------------------------------

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
// Goes through memcpy because p can have any alignment; the value is in the host's byte order.
inline std::uint64_t read64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint32_t read32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
// Mixes one 8-byte input into an accumulator. All the arithmetic is on unsigned 64-bit values, so
// the products wrap by design.
inline std::uint64_t xxh_round(std::uint64_t acc, std::uint64_t input) {
    acc += input * kPrime2;
    acc = rotl(acc, 31);
    return acc * kPrime1;
}
// Folds one finished lane into the hash: the lane is first scrambled by a round that starts from
// zero.
inline std::uint64_t xxh_merge(std::uint64_t acc, std::uint64_t value) {
    acc ^= xxh_round(0, value);
    return acc * kPrime1 + kPrime4;
}

}  // namespace

// Hashes in 32-byte stripes and holds back the remainder, so the result does not depend on how the
// input is cut into calls. On return buffered_ is below 32. For example, two calls of 20 bytes:
// the first only buffers, the second takes 12 bytes to complete a stripe and leaves 8 buffered.
void Xxh64::update(const unsigned char* data, std::size_t size) {
    total_ += size;
    if (buffered_ + size < 32) {
        // An empty array may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (size > 0) std::memcpy(buffer_ + buffered_, data, size);
        buffered_ += size;
        return;
    }
    if (buffered_ > 0) {
        const std::size_t fill = 32 - buffered_;
        std::memcpy(buffer_ + buffered_, data, fill);
        stripe(buffer_);
        data += fill;
        size -= fill;
        buffered_ = 0;
    }
    while (size >= 32) {
        stripe(data);
        data += 32;
        size -= 32;
    }
    // Whatever was buffered has been consumed by now, so the tail goes to the start of buffer_ and
    // its size replaces buffered_.
    if (size > 0) std::memcpy(buffer_, data, size);
    buffered_ = size;
}

// Each lane takes its own 8 of the 32 bytes at p and never mixes with the others here; digest
// combines them.
void Xxh64::stripe(const unsigned char* p) {
    v_[0] = xxh_round(v_[0], read64(p));
    v_[1] = xxh_round(v_[1], read64(p + 8));
    v_[2] = xxh_round(v_[2], read64(p + 16));
    v_[3] = xxh_round(v_[3], read64(p + 24));
}

// Finishes a copy of the state and changes no member, so more data can be added after it. The tail
// in buffer_ is taken in steps of 8, then 4, then 1: 45 bytes make one stripe and a tail of 13,
// which is one step of each size.
std::uint64_t Xxh64::digest() const {
    std::uint64_t h;
    // The lanes count only if at least one stripe went through them; a shorter input starts from a
    // constant and lives wholly in buffer_.
    if (total_ >= 32) {
        h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
        for (const std::uint64_t v : v_) h = xxh_merge(h, v);
    } else {
        h = kPrime5;
    }
    h += total_;
    const unsigned char* p = buffer_;
    const unsigned char* const end = buffer_ + buffered_;
    while (end - p >= 8) {
        h ^= xxh_round(0, read64(p));
        h = rotl(h, 27) * kPrime1 + kPrime4;
        p += 8;
    }
    if (end - p >= 4) {
        h ^= static_cast<std::uint64_t>(read32(p)) * kPrime1;
        h = rotl(h, 23) * kPrime2 + kPrime3;
        p += 4;
    }
    while (p < end) {
        h ^= static_cast<std::uint64_t>(*p) * kPrime5;
        h = rotl(h, 11) * kPrime1;
        ++p;
    }
    // The final shifts and products spread each input bit over the whole word; their order is part
    // of the hash's definition, so changing it would invalidate the checksums of existing files.
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    return h;
}

std::uint64_t xxh64(const unsigned char* data, std::size_t size) {
    Xxh64 hash;
    hash.update(data, size);
    return hash.digest();
}

namespace {

// Gives 22 characters: the 6 of the prefix and 16 lower-case digits padded with zeros.
// check_format demands this exact form and compares checksums as text, so the two must change
// together.
std::string checksum_text(std::uint64_t checksum) {
    char text[32];
    std::snprintf(text, sizeof text, "xxh64:%016llx", static_cast<unsigned long long>(checksum));
    return text;
}

// These names are both what the writer puts in the header and what find compares with, so they
// must match entries of dtype_size's table.
const char* dtype_name(Dtype dtype) {
    switch (dtype) {
        case Dtype::f64:
            return "F64";
        case Dtype::u64:
            return "U64";
        case Dtype::u32:
            return "U32";
        case Dtype::u16:
            return "U16";
        case Dtype::u8:
            return "U8";
    }
    return "";
}

// The element size of every safetensors dtype, 0 for a name that is none.
std::size_t dtype_size(const std::string& name) {
    // The table is wider than dtype_name's five types: a file may hold, say, an F32 array and
    // still open, and it is refused only when find asks for it under another dtype.
    static const std::pair<const char*, std::size_t> kSizes[] = {
        {"F64", 8}, {"I64", 8}, {"U64", 8}, {"F32", 4}, {"I32", 4}, {"U32", 4}, {"F16", 2},
        {"BF16", 2}, {"I16", 2}, {"U16", 2}, {"I8", 1},  {"U8", 1},  {"BOOL", 1}};
    for (const auto& [dtype, size] : kSizes)
        if (name == dtype) return size;
    return 0;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character without this cast.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("Index file: " + what); }

// Reads errno, so call it before anything else that could overwrite the failing call's code.
[[noreturn]] void fail_system(const std::string& path) {
    throw std::system_error(errno, std::generic_category(), path);
}

// Loops because write may accept fewer bytes than asked; a call interrupted by a signal before
// writing anything is simply repeated. With size 0 nothing is touched, so data may then be null.
void write_all(int fd, const void* data, std::size_t size, const std::string& path) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // Large writes are split: some systems refuse single writes past 2 GiB.
        const std::size_t chunk = std::min<std::size_t>(size, std::size_t(1) << 30);
        const ssize_t written = ::write(fd, p, chunk);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail_system(path);
        }
        p += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Closes the descriptor and removes the temporary file unless released.
class TemporaryFile {
public:
    // O_EXCL makes the open fail rather than reuse an existing file. A failed open does not throw
    // here: fd() is then negative and the caller must check it.
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // Runs on the error paths too, so an exception between creation and rename leaves no partial
    // file behind.
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    // Closing can report a write error that was delayed until then, so the result is checked. fd_
    // is cleared first to keep the destructor from closing the same descriptor again when this
    // throws.
    void close_file() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail_system(path_);
    }
    // Call only after the rename succeeded: the temporary name no longer exists then, and the
    // destructor has nothing to remove.
    void mark_renamed() { renamed_ = true; }

private:
    std::string path_;
    int fd_ = -1;
    bool renamed_ = false;
};

// The name extends the target's own path, so both lie in the same directory and the rename stays
// within one file system, which rename requires. The random suffix keeps simultaneous writers of
// one path apart.
std::string temporary_path_for(const std::string& path) {
    std::random_device entropy;
    std::ostringstream name;
    name << path << ".tmp-" << std::hex << entropy() << entropy();
    return name.str();
}

}  // namespace

// Without a precision, to_chars gives the shortest text that reads back as the same double,
// whatever the locale: 0.1 stays "0.1". It writes no terminator, hence the string is built up to
// result.ptr.
std::string metadata_number(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// {1.5, 2.0} becomes "[1.5, 2]" and an empty vector "[]".
std::string metadata_numbers(const std::vector<double>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += metadata_number(values[i]);
    }
    return text + "]";
}

// ---- writing --------------------------------------------------------------

void IndexFileWriter::add(std::string name, Dtype dtype, std::size_t element_size, const void* data,
                          std::uint64_t count, std::shared_ptr<const void> keep) {
    // "__metadata__" is the header key of the metadata object, so an array of that name would make
    // a duplicate key, which the parser refuses.
    if (name.empty() || name == "__metadata__") throw std::invalid_argument("Index file: bad array name '" + name + "'.");
    for (const Entry& entry : entries_)
        if (entry.name == name) throw std::invalid_argument("Index file: array '" + name + "' added twice.");
    entries_.push_back({std::move(name), dtype, element_size, data, count, std::move(keep)});
}

// Works in two phases: hash and header are made in memory, then the bytes go out to a temporary
// file that is renamed over `path` at the end. A failure before the rename leaves a file already
// at `path` as it was.
void IndexFileWriter::write(const std::string& path) const {
    // Widest elements first: with the data start aligned to 8 bytes, every
    // array is then naturally aligned.
    std::vector<const Entry*> order;
    // The pointers refer into entries_, which does not change during this call. The one order
    // serves the hash, the offsets and the output, which must agree.
    for (const Entry& entry : entries_) order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(),
                     [](const Entry* a, const Entry* b) { return a->element_size > b->element_size; });

    // Covers the arrays' bytes only, in file order. The header cannot be included because it
    // carries the checksum itself.
    Xxh64 hash;
    for (const Entry* entry : order)
        hash.update(static_cast<const unsigned char*>(entry->data), entry->count * entry->element_size);
    const std::uint64_t checksum = hash.digest();

    // Works on a copy and sets these three keys last, so they replace entries of the same name
    // that the caller supplied.
    IndexMetadata metadata = metadata_;
    metadata["format"] = kIndexFormatName;
    metadata["version"] = std::to_string(kIndexFormatVersion);
    metadata["checksum"] = checksum_text(checksum);

    std::string header = "{";
    append_json_string(header, "__metadata__");
    header += ":{";
    bool first = true;
    for (const auto& [key, value] : metadata) {
        if (!first) header += ',';
        first = false;
        append_json_string(header, key);
        header += ':';
        append_json_string(header, value);
    }
    header += '}';
    // Offsets count from the start of the data, not of the file. Three F64 values followed by five
    // U32 values get [0,24] and [24,44].
    std::uint64_t offset = 0;
    for (const Entry* entry : order) {
        const std::uint64_t bytes = entry->count * entry->element_size;
        header += ',';
        append_json_string(header, entry->name);
        header += ":{\"dtype\":\"";
        header += dtype_name(entry->dtype);
        header += "\",\"shape\":[" + std::to_string(entry->count) + "],\"data_offsets\":[" + std::to_string(offset) +
                  "," + std::to_string(offset + bytes) + "]}";
        offset += bytes;
    }
    // Spaces after the closing brace bring the data start to a multiple of 8, which parse_owned
    // demands; the parser skips them. A 61-byte header gets three, since 8 + 64 = 72.
    header += '}';
    while ((8 + header.size()) % 8 != 0) header += ' ';

    unsigned char length[8];
    // Taken after the padding, so that 8 + header_size is exactly where the arrays begin.
    const std::uint64_t header_size = header.size();
    std::memcpy(length, &header_size, 8);

    const std::string temporary = temporary_path_for(path);
    TemporaryFile file(temporary);
    if (file.fd() < 0) fail_system(path);
    write_all(file.fd(), length, 8, path);
    write_all(file.fd(), header.data(), header.size(), path);
    for (const Entry* entry : order) write_all(file.fd(), entry->data, entry->count * entry->element_size, path);
    // Closed before the rename, so that an error reported on closing stops the new file from
    // replacing the old one.
    file.close_file();
    if (std::rename(temporary.c_str(), path.c_str()) != 0) fail_system(path);
    file.mark_renamed();
}

// ---- the header's JSON ----------------------------------------------------

namespace {

// The JSON a header may hold: objects, arrays, strings and non-negative
// integers. Anything else, and nesting deeper than a header needs, is refused.
struct JsonValue {
    // Tells which of the fields below is filled: members for an object, items for an array, text
    // for a string, number for a number. The others keep their defaults.
    enum class Kind { object, array, string, number } kind = Kind::number;
    std::string text;
    std::uint64_t number = 0;
    std::vector<std::pair<std::string, JsonValue>> members;
    std::vector<JsonValue> items;
};

// A recursive-descent parser: each parse method starts at pos_ and leaves it just past what it
// consumed, and errors leave by exception. It holds a view, so the header's bytes must outlive it.
class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    // Accepts a single value with whitespace around it, which is what allows the writer's padding.
    // That the value is an object is for parse_header to check.
    JsonValue parse_document() {
        skip_space();
        JsonValue value = parse_value(0);
        skip_space();
        if (pos_ != text_.size()) fail_at("unexpected text after the header's object");
        return value;
    }

private:
    // The root is at depth 0, an array's entry at 1, its shape at 2 and an extent at 3. The limit
    // also bounds the recursion of parse_value, so brackets nested thousands deep cannot exhaust
    // the stack.
    static constexpr int kMaxDepth = 4;

    // The position counts from the start of the JSON, 8 bytes into the file.
    [[noreturn]] void fail_at(const std::string& what) {
        fail("malformed header: " + what + " at byte " + std::to_string(pos_) + ".");
    }
    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }
    // Skips whitespace even when the character does not match, so the caller then stands at the
    // next token.
    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail_at(std::string("expected '") + c + "'");
    }

    // Chooses the kind from the first character. A minus sign and the literals true, false and
    // null fall to the last branch and are refused.
    JsonValue parse_value(int depth) {
        if (depth > kMaxDepth) fail_at("nesting too deep");
        skip_space();
        if (pos_ >= text_.size()) fail_at("unexpected end");
        const char c = text_[pos_];
        JsonValue value;
        if (c == '{') {
            ++pos_;
            value.kind = JsonValue::Kind::object;
            // An empty object is settled here, so below a key must follow each comma: {"a":1,}
            // fails on the closing brace.
            if (take('}')) return value;
            do {
                skip_space();
                std::string key = parse_string();
                for (const auto& member : value.members)
                    if (member.first == key) fail_at("duplicate key '" + key + "'");
                expect(':');
                value.members.emplace_back(std::move(key), parse_value(depth + 1));
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++pos_;
            value.kind = JsonValue::Kind::array;
            if (take(']')) return value;
            do {
                value.items.push_back(parse_value(depth + 1));
            } while (take(','));
            expect(']');
        } else if (c == '"') {
            value.kind = JsonValue::Kind::string;
            value.text = parse_string();
        } else if (c >= '0' && c <= '9') {
            value.kind = JsonValue::Kind::number;
            value.number = parse_number();
        } else {
            fail_at("unexpected character");
        }
        return value;
    }

    std::uint64_t parse_number() {
        const std::size_t start = pos_;
        std::uint64_t number = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            const std::uint64_t digit = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tests before multiplying, as the product could wrap. For a prefix of
            // 1844674407370955161 a last digit of 5 gives UINT64_MAX and passes; with 6 the bound
            // is one lower and the number is refused.
            if (number > (UINT64_MAX - digit) / 10) fail_at("number too large");
            number = number * 10 + digit;
            ++pos_;
        }
        // Refuses 007 but lets a lone 0 through, as JSON does.
        if (pos_ - start > 1 && text_[start] == '0') fail_at("number with a leading zero");
        if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
            fail_at("number that is not a non-negative integer");
        return number;
    }

    // Expects pos_ just after the u and consumes exactly four digits of either case; each shifts
    // the earlier ones up by 4 bits, so 00e9 gives 0xE9.
    unsigned hex_digits() {
        if (text_.size() - pos_ < 4) fail_at("short \\u escape");
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            code <<= 4;
            if (c >= '0' && c <= '9') {
                code |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                code |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                code |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                fail_at("bad \\u escape");
            }
        }
        return code;
    }

    // Takes a code point up to 0x10FFFF that is no surrogate, which parse_string ensures. 0xE9
    // becomes the bytes C3 A9, 0x1F600 becomes F0 9F 98 80.
    void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Does not skip whitespace itself: pos_ must be at the opening quote. Returns the text
    // unescaped; raw bytes from 0x80 up are copied without checking that they form UTF-8.
    std::string parse_string() {
        if (pos_ >= text_.size() || text_[pos_] != '"') fail_at("expected a string");
        ++pos_;
        std::string out;
        for (;;) {
            if (pos_ >= text_.size()) fail_at("unterminated string");
            const char c = text_[pos_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) fail_at("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) fail_at("unterminated escape");
            const char escaped = text_[pos_++];
            switch (escaped) {
                case '"':
                case '\\':
                case '/':
                    out += escaped;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned code = hex_digits();
                    if (code >= 0xD800 && code < 0xDC00) {
                        if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                            fail_at("lone surrogate in a \\u escape");
                        pos_ += 2;
                        const unsigned low = hex_digits();
                        if (low < 0xDC00 || low >= 0xE000) fail_at("lone surrogate in a \\u escape");
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        fail_at("lone surrogate in a \\u escape");
                    }
                    append_utf8(out, code);
                    break;
                }
                default:
                    fail_at("bad escape");
            }
        }
    }

    std::string_view text_;
    // Never exceeds text_.size(), so the remaining-length subtractions above cannot wrap.
    std::size_t pos_ = 0;
};

// Headers hold a few hundred bytes per array; anything near this is hostile.
constexpr std::uint64_t kMaxHeaderBytes = 100u << 20;

}  // namespace

// ---- reading --------------------------------------------------------------

IndexFileReader IndexFileReader::open(const std::string& path, bool verify_checksum) {
    // Reads the whole file into memory and hands it to parse. The descriptor is closed on both
    // ways out, before any parsing starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_system(path);
    std::vector<unsigned char> bytes;
    try {
        struct stat status;
        if (::fstat(fd, &status) != 0) fail_system(path);
        // Opening a directory read-only succeeds, so it is turned away here with the error code
        // that reading it would give.
        if (S_ISDIR(status.st_mode)) {
            errno = EISDIR;
            fail_system(path);
        }
        bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t filled = 0;
        // read may return less than asked, so it is repeated until the size seen by fstat is
        // reached; bytes appended to the file after that are not read.
        while (filled < bytes.size()) {
            const std::size_t chunk = std::min<std::size_t>(bytes.size() - filled, std::size_t(1) << 30);
            const ssize_t got = ::read(fd, bytes.data() + filled, chunk);
            if (got < 0) {
                if (errno == EINTR) continue;
                fail_system(path);
            }
            // A file that shrank while being read is read as what remains.
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        bytes.resize(filled);
    } catch (...) {
        ::close(fd);
        // The exception already holds its error code, so closing the descriptor first cannot
        // disturb it.
        throw;
    }
    ::close(fd);
    return parse(std::move(bytes), verify_checksum);
}

// The vector moves into shared ownership before its address is taken, so the reader's pointer
// stays valid for as long as the owner lives.
IndexFileReader IndexFileReader::parse(std::vector<unsigned char> bytes, bool verify_checksum) {
    auto owner = std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
    return parse_owned(owner, owner->data(), owner->size(), false, verify_checksum);
}

namespace {

// A read-only mapping of a whole file, unmapped when the last array using it goes.
class Mapping {
public:
    Mapping(void* address, std::size_t size) : address_(address), size_(size) {}
    // A copy would unmap the same range a second time.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(address_, size_); }
    const unsigned char* bytes() const { return static_cast<const unsigned char*>(address_); }

private:
    void* address_;
    std::size_t size_;
};

}  // namespace

// Opens the file without copying it: pages load as they are touched. The checksum is not verified,
// as hashing would read the whole file. The file must not be truncated while mapped, since
// touching a page past its end raises SIGBUS; replacing it by rename, as write does, leaves the
// mapped one intact.
IndexFileReader IndexFileReader::map(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_system(path);
    std::shared_ptr<const Mapping> mapping;
    std::size_t size = 0;
    try {
        struct stat status;
        if (::fstat(fd, &status) != 0) fail_system(path);
        if (S_ISDIR(status.st_mode)) {
            errno = EISDIR;
            fail_system(path);
        }
        size = static_cast<std::size_t>(status.st_size);
        // mmap refuses a length of zero, so an empty file gets no mapping.
        if (size > 0) {
            void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            if (address == MAP_FAILED) fail_system(path);
            mapping = std::make_shared<const Mapping>(address, size);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // An empty file takes the in-memory route, which reports it as too short for the header
    // length.
    if (!mapping) return parse({}, false);
    // Fetched before the call below, because the mapping is moved from there and the order in
    // which arguments are evaluated is not fixed.
    const unsigned char* bytes = mapping->bytes();
    return parse_owned(std::move(mapping), bytes, size, true, false);
}

// The common end of all ways to open a file. The steps build on each other: the length fixes
// data_start_, parse_header fills the entries and metadata, check_layout proves the ranges lie
// within the data, and check_format reads the metadata last.
IndexFileReader IndexFileReader::parse_owned(std::shared_ptr<const void> owner, const unsigned char* bytes,
                                             std::size_t size, bool mapped, bool verify_checksum) {
    IndexFileReader reader;
    // Keeps the bytes alive; bytes_ merely points into what it owns.
    reader.owner_ = std::move(owner);
    reader.bytes_ = bytes;
    reader.size_ = size;
    reader.mapped_ = mapped;
    if (size < 8) fail("the file holds " + std::to_string(size) + " bytes, too few for the header length.");
    std::uint64_t header_size;
    std::memcpy(&header_size, reader.bytes_, 8);
    // The cap comes before the comparison with the file size, so that a huge but genuine header is
    // refused as well.
    if (header_size > kMaxHeaderBytes)
        fail("the header length " + std::to_string(header_size) + " exceeds the limit of " +
             std::to_string(kMaxHeaderBytes) + " bytes.");
    // The check for 8 bytes above keeps size - 8 from wrapping.
    if (header_size > size - 8)
        fail("the header length " + std::to_string(header_size) + " runs past the end of the file (" +
             std::to_string(size) + " bytes).");
    reader.data_start_ = 8 + static_cast<std::size_t>(header_size);
    if (reader.data_start_ % 8 != 0)
        fail("the arrays start at byte " + std::to_string(reader.data_start_) + ", not a multiple of 8.");
    reader.parse_header(std::string_view(reinterpret_cast<const char*>(reader.bytes_) + 8, header_size));
    reader.check_layout();
    reader.check_format(verify_checksum);
    return reader;
}

// Turns the JSON into metadata_ and entries_, checking each array by itself; how the arrays lie
// relative to one another is left to check_layout.
void IndexFileReader::parse_header(std::string_view header) {
    JsonValue root = JsonParser(header).parse_document();
    if (root.kind != JsonValue::Kind::object) fail("the header is not a JSON object.");
    bool has_metadata = false;
    for (auto& [name, value] : root.members) {
        if (name == "__metadata__") {
            has_metadata = true;
            if (value.kind != JsonValue::Kind::object) fail("'__metadata__' is not an object.");
            for (auto& [key, text] : value.members) {
                if (text.kind != JsonValue::Kind::string) fail("metadata '" + key + "' is not a string.");
                metadata_[key] = std::move(text.text);
            }
            continue;
        }
        if (value.kind != JsonValue::Kind::object) fail("the entry of array '" + name + "' is not an object.");
        // These point into the parsed value, which lives until the loop ends. The parser has
        // refused duplicate keys, so each is set at most once.
        const JsonValue* dtype = nullptr;
        const JsonValue* shape = nullptr;
        const JsonValue* offsets = nullptr;
        for (const auto& [field, field_value] : value.members) {
            if (field == "dtype") {
                dtype = &field_value;
            } else if (field == "shape") {
                shape = &field_value;
            } else if (field == "data_offsets") {
                offsets = &field_value;
            } else {
                fail("array '" + name + "' has an unknown field '" + field + "'.");
            }
        }
        if (dtype == nullptr || shape == nullptr || offsets == nullptr)
            fail("array '" + name + "' lacks its dtype, shape or data_offsets.");
        if (dtype->kind != JsonValue::Kind::string) fail("the dtype of array '" + name + "' is not a string.");
        const std::size_t element_size = dtype_size(dtype->text);
        if (element_size == 0) fail("array '" + name + "' has an unknown dtype '" + dtype->text + "'.");
        if (shape->kind != JsonValue::Kind::array) fail("the shape of array '" + name + "' is not a list.");
        Entry entry;
        entry.dtype = dtype->text;
        // An empty shape is a scalar: count stays 1 and dimensions is 0, which passes here but not
        // in find.
        entry.dimensions = shape->items.size();
        std::uint64_t count = 1;
        for (const JsonValue& extent : shape->items) {
            if (extent.kind != JsonValue::Kind::number) fail("the shape of array '" + name + "' holds a non-integer.");
            // Divides rather than multiplies to detect overflow, skipping zero as a divisor. Once
            // an extent is zero the count stays 0.
            if (extent.number != 0 && count > UINT64_MAX / extent.number)
                fail("the shape of array '" + name + "' overflows.");
            count *= extent.number;
        }
        if (offsets->kind != JsonValue::Kind::array || offsets->items.size() != 2 ||
            offsets->items[0].kind != JsonValue::Kind::number || offsets->items[1].kind != JsonValue::Kind::number)
            fail("the data_offsets of array '" + name + "' are not two integers.");
        entry.begin = offsets->items[0].number;
        entry.end = offsets->items[1].number;
        // Must precede the subtraction below, which would wrap for a reversed range.
        if (entry.end < entry.begin) fail("array '" + name + "' ends before it begins.");
        if (count > UINT64_MAX / element_size || count * element_size != entry.end - entry.begin)
            fail("array '" + name + "' has shape of " + std::to_string(count) + " elements of " +
                 std::to_string(element_size) + " bytes, but spans " + std::to_string(entry.end - entry.begin) +
                 " bytes.");
        // begin is relative to a data start that is a multiple of 8, and no dtype is wider than 8
        // bytes, so this check carries over to the position in the file.
        if (entry.begin % element_size != 0)
            fail("array '" + name + "' starts at byte " + std::to_string(entry.begin) + ", not aligned for " +
                 dtype->text + ".");
        entry.count = count;
        entries_.emplace(name, entry);
    }
    if (!has_metadata) fail("the header has no '__metadata__'.");
}

// Walks the arrays in order of position, with cursor at the end of the previous one: each must
// start there, and the last must end where the data does. Gaps, overlaps and stray bytes all show
// up as a mismatch, and afterwards each range is known to lie within the data.
void IndexFileReader::check_layout() {
    const std::uint64_t data_size = size_ - data_start_;
    // Sorting by end as well puts an empty array before a full one at the same start: [24,24] then
    // [24,44]. In the other order the cursor would be at 44 and the empty array refused.
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, const std::string*>> ranges;
    for (const auto& [name, entry] : entries_) ranges.push_back({{entry.begin, entry.end}, &name});
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t cursor = 0;
    for (const auto& [range, name] : ranges) {
        if (range.first != cursor)
            fail("array '" + *name + "' starts at byte " + std::to_string(range.first) + " of the data, expected " +
                 std::to_string(cursor) + " (arrays must be contiguous, without gaps or overlaps).");
        if (range.second > data_size)
            fail("array '" + *name + "' ends at byte " + std::to_string(range.second) + ", past the " +
                 std::to_string(data_size) + " bytes of data in the file.");
        cursor = range.second;
    }
    if (cursor != data_size)
        fail("the arrays cover " + std::to_string(cursor) + " bytes, but the file holds " + std::to_string(data_size) +
             " bytes of data (truncated, or trailing bytes).");
}

// Identifies the file before interpreting more of it. A missing key throws from metadata().
void IndexFileReader::check_format(bool verify_checksum) {
    const std::string& format = metadata("format");
    if (format != kIndexFormatName) fail("format '" + format + "' is not '" + kIndexFormatName + "'.");
    const std::string& version_text = metadata("version");
    std::uint64_t version = 0;
    // At most 18 digits always fit in 64 bits. Longer text still runs through the loop, where
    // version may wrap, but digits is already false. Refusing a leading zero also rules out
    // version 0.
    bool digits = !version_text.empty() && version_text.size() <= 18 && version_text[0] != '0';
    for (const char c : version_text) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        version = version * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!digits) fail("version '" + version_text + "' is not a positive integer.");
    // Older versions pass, and version_ records which one was found.
    if (version > kIndexFormatVersion)
        throw std::invalid_argument("Index file: format version " + version_text +
                                    " is newer than this rankvane reads (up to " +
                                    std::to_string(kIndexFormatVersion) + "); upgrade rankvane to load it.");
    version_ = version;
    const std::string& checksum = metadata("checksum");
    // The form is checked even when the hash is not. Allowing lower-case digits only is what lets
    // the comparison below be one of text.
    if (checksum.size() != 22 || checksum.compare(0, 6, "xxh64:") != 0 ||
        checksum.find_first_not_of("0123456789abcdef", 6) != std::string::npos)
        fail("checksum '" + checksum + "' is not of the form xxh64:<16 hex digits>.");
    if (!verify_checksum) return;
    const std::string actual = checksum_text(xxh64(bytes_ + data_start_, size_ - data_start_));
    if (actual != checksum) fail("the arrays do not match the checksum (" + checksum + ", found " + actual + ").");
}

// The reference points into metadata_, so it lasts no longer than the reader.
const std::string& IndexFileReader::metadata(const std::string& key) const {
    const auto found = metadata_.find(key);
    if (found == metadata_.end()) fail("metadata '" + key + "' is missing.");
    return found->second;
}

// Hands out an array only under its exact dtype and with one dimension; nothing is converted.
const IndexFileReader::Entry& IndexFileReader::find(const std::string& name, Dtype dtype) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) fail("array '" + name + "' is missing.");
    const Entry& entry = found->second;
    if (entry.dtype != dtype_name(dtype))
        fail("array '" + name + "' has dtype " + entry.dtype + ", expected " + dtype_name(dtype) + ".");
    if (entry.dimensions != 1)
        fail("array '" + name + "' has " + std::to_string(entry.dimensions) + " dimensions, expected 1.");
    // Set after the checks, so an array asked for under the wrong dtype still counts as unread.
    entry.read = true;
    return entry;
}

// Lists the arrays that no successful find has returned so far, so the answer depends on when it
// is called: it is useful once the caller has fetched all the arrays it knows.
std::vector<std::string> IndexFileReader::unread_arrays() const {
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries_)
        if (!entry.read) names.push_back(name);
    return names;
}

}  // namespace rankvane
