#pragma once

// Index files: named one-dimensional arrays in the safetensors layout. An
// 8-byte little-endian header length, a JSON header giving each array's dtype,
// shape and byte range plus a "__metadata__" map of strings, then the arrays,
// contiguous and without gaps. Nothing in a file is ever executed: a reader
// checks the header completely before any array is used.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/SharedArray.h"

namespace rankvane {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "index files hold arrays in the host's byte order, which must be little-endian");

// The format this build writes, and the newest it reads.
constexpr const char* kIndexFormatName = "rankvane-index";
constexpr std::uint64_t kIndexFormatVersion = 3;

enum class Dtype { f64, u64, u32, u16, u8 };

template <class T>
struct DtypeOf;
template <>
struct DtypeOf<double> {
    static constexpr Dtype value = Dtype::f64;
};
template <>
struct DtypeOf<std::uint64_t> {
    static constexpr Dtype value = Dtype::u64;
};
template <>
struct DtypeOf<std::uint32_t> {
    static constexpr Dtype value = Dtype::u32;
};
template <>
struct DtypeOf<std::uint16_t> {
    static constexpr Dtype value = Dtype::u16;
};
template <>
struct DtypeOf<std::uint8_t> {
    static constexpr Dtype value = Dtype::u8;
};

// XXH64 with seed 0, the checksum of a file's arrays, fed piece by piece.
class Xxh64 {
public:
    void update(const unsigned char* data, std::size_t size);
    std::uint64_t digest() const;

private:
    void stripe(const unsigned char* p);

    std::uint64_t v_[4] = {0x9E3779B185EBCA87ull + 0xC2B2AE3D27D4EB4Full, 0xC2B2AE3D27D4EB4Full, 0,
                           0 - 0x9E3779B185EBCA87ull};
    unsigned char buffer_[32] = {};
    std::size_t buffered_ = 0;
    std::uint64_t total_ = 0;
};
std::uint64_t xxh64(const unsigned char* data, std::size_t size);

using IndexMetadata = std::map<std::string, std::string>;

// Numbers as metadata text: the shortest decimal that reads back as the same
// double ("nan", "inf" and "-inf" for the others), lists as "[a, b]".
std::string metadata_number(double value);
std::string metadata_numbers(const std::vector<double>& values);

// Collects arrays and metadata, then writes them in one go. An array is held
// by reference to its owner (kept alive by `keep`, or by the caller until
// write returns) or moved in.
class IndexFileWriter {
public:
    template <class T>
    void add_view(std::string name, const std::vector<T>& values) {
        add(std::move(name), DtypeOf<T>::value, sizeof(T), values.data(), values.size(), nullptr);
    }
    template <class T>
    void add_owned(std::string name, std::vector<T> values) {
        auto owner = std::make_shared<std::vector<T>>(std::move(values));
        add(std::move(name), DtypeOf<T>::value, sizeof(T), owner->data(), owner->size(), owner);
    }
    void set_metadata(const std::string& key, std::string value) { metadata_[key] = std::move(value); }
    const IndexMetadata& metadata() const { return metadata_; }

    // Writes to a temporary file in the directory of `path`, renamed over
    // `path` only once everything is written and flushed: a failed save never
    // destroys an earlier file. Throws std::system_error on a failing system
    // call, std::invalid_argument on a bad array.
    void write(const std::string& path) const;

private:
    struct Entry {
        std::string name;
        Dtype dtype;
        std::size_t element_size;
        const void* data;
        std::uint64_t count;
        std::shared_ptr<const void> keep;
    };
    void add(std::string name, Dtype dtype, std::size_t element_size, const void* data, std::uint64_t count,
             std::shared_ptr<const void> keep);

    std::vector<Entry> entries_;
    IndexMetadata metadata_;
};

// A read-only view of `count` elements of one array, inside the file's bytes.
template <class T>
class ArrayView {
public:
    ArrayView() = default;
    ArrayView(const unsigned char* bytes, std::size_t count) : bytes_(bytes), count_(count) {}
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Read by copy: the bytes need not be aligned for T.
    T operator[](std::size_t i) const {
        T value;
        std::memcpy(&value, bytes_ + i * sizeof(T), sizeof(T));
        return value;
    }
    const unsigned char* bytes() const { return bytes_; }
    // Arrays inside a file are aligned for T (the reader checks it), so they
    // are copied as T without first filling the vector.
    std::vector<T> to_vector() const {
        const T* first = reinterpret_cast<const T*>(bytes_);
        return count_ == 0 ? std::vector<T>() : std::vector<T>(first, first + count_);
    }

private:
    const unsigned char* bytes_ = nullptr;
    std::size_t count_ = 0;
};

// A whole index file read into memory or mapped, its header parsed and
// checked: every array lies inside the data, in order, without gaps or
// overlaps, aligned, with a shape that matches its byte length. Errors are
// std::invalid_argument naming what is wrong; a file that cannot be read
// raises std::system_error.
class IndexFileReader {
public:
    // Reads `path`; with verify_checksum, the arrays must match the checksum.
    static IndexFileReader open(const std::string& path, bool verify_checksum = true);
    // Maps `path` read-only: arrays taken with shared() are views of the
    // mapping, which lives as long as any of them. The checksum is not
    // verified, since that would read every page.
    static IndexFileReader map(const std::string& path);
    // Parses bytes already in memory (the same checks as open).
    static IndexFileReader parse(std::vector<unsigned char> bytes, bool verify_checksum = true);

    // A metadata value; throws when it is missing.
    const std::string& metadata(const std::string& key) const;
    bool has_metadata(const std::string& key) const { return metadata_.count(key) != 0; }
    const IndexMetadata& all_metadata() const { return metadata_; }

    // The named array, which must exist, have one dimension and hold T.
    template <class T>
    ArrayView<T> array(const std::string& name) const {
        const Entry& entry = find(name, DtypeOf<T>::value);
        return ArrayView<T>(bytes_ + data_start_ + entry.begin, entry.count);
    }
    // The array as the model keeps it: a view of the mapping, or a copy.
    template <class T>
    SharedArray<T> shared(const std::string& name) const {
        const ArrayView<T> values = array<T>(name);
        // Mapped arrays are aligned for T: the mapping starts on a page, the
        // data on 8 bytes, and every array on a multiple of its element size.
        if (mapped_) return SharedArray<T>(reinterpret_cast<const T*>(values.bytes()), values.size(), owner_);
        return SharedArray<T>(values.to_vector());
    }
    bool mapped() const { return mapped_; }
    // The format version the file states (checked: at most kIndexFormatVersion).
    std::uint64_t version() const { return version_; }
    template <class T>
    std::vector<T> vector(const std::string& name) const {
        return array<T>(name).to_vector();
    }
    // One value from an array that must hold exactly one.
    template <class T>
    T scalar(const std::string& name) const {
        const ArrayView<T> values = array<T>(name);
        if (values.size() != 1)
            throw std::invalid_argument("Index file: array '" + name + "' holds " + std::to_string(values.size()) +
                                        " values, expected 1.");
        return values[0];
    }
    bool has_array(const std::string& name) const { return entries_.count(name) != 0; }
    // Arrays no call to array() has asked for: a file holding any describes
    // another model than the one read from it.
    std::vector<std::string> unread_arrays() const;

private:
    struct Entry {
        std::string dtype;
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        std::uint64_t count = 0;
        std::size_t dimensions = 0;
        mutable bool read = false;
    };
    const Entry& find(const std::string& name, Dtype dtype) const;
    void parse_header(std::string_view header);
    void check_layout();
    void check_format(bool verify_checksum);

    static IndexFileReader parse_owned(std::shared_ptr<const void> owner, const unsigned char* bytes,
                                       std::size_t size, bool mapped, bool verify_checksum);

    std::shared_ptr<const void> owner_;
    const unsigned char* bytes_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::uint64_t version_ = 0;
    std::size_t data_start_ = 0;
    std::map<std::string, Entry> entries_;
    IndexMetadata metadata_;
};

}  // namespace rankvane
