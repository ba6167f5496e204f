#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace rankvane {

// A read-only array whose memory is kept alive by a shared owner: a vector it
// took over, or a mapped index file. The core's large immutable arrays are
// held so, which lets a model read them straight from a file mapping; a
// change to a model builds new arrays instead of writing into these, except
// an update that holds the only handle on a vector (sole_vector).
// Copies share the elements.
template <class T>
class SharedArray {
public:
    SharedArray() = default;
    // Takes the vector over (implicit, so a built vector can be assigned).
    SharedArray(std::vector<T> values) { adopt_own(std::make_shared<std::vector<T>>(std::move(values))); }
    explicit SharedArray(std::shared_ptr<const std::vector<T>> values) { adopt(std::move(values)); }
    explicit SharedArray(std::shared_ptr<std::vector<T>> values) { adopt_own(std::move(values)); }
    // `size` elements at `data`, valid while `owner` lives.
    SharedArray(const T* data, std::size_t size, std::shared_ptr<const void> owner)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    const T& front() const { return data_[0]; }
    const T& back() const { return data_[size_ - 1]; }
    // Elements [begin, end) sharing this array's owner.
    SharedArray slice(std::size_t begin, std::size_t end) const {
        SharedArray part = *this;
        part.data_ = data_ + begin;
        part.size_ = end - begin;
        part.capacity_ = part.size_;
        return part;
    }
    // The whole vector behind this array, to edit in place, when nothing else
    // holds it: no copy of this array, no other model, query or mapping can
    // see the change. Null otherwise. The caller must drop this array (or
    // stop reading it) once it has edited the vector.
    std::shared_ptr<std::vector<T>> sole_vector() const {
        if (editable_ == nullptr || owner_.use_count() != 1) return nullptr;
        if (data_ != editable_->data() || size_ != editable_->size()) return nullptr;
        return std::shared_ptr<std::vector<T>>(owner_, editable_);
    }
    // Heap bytes of elements this array owns, spare capacity included; a
    // view of a mapping owns none.
    std::size_t owned_bytes() const { return owns_ ? capacity_ * sizeof(T) : 0; }

private:
    void adopt(std::shared_ptr<const std::vector<T>> values) {
        data_ = values->data();
        size_ = values->size();
        capacity_ = values->capacity();
        owns_ = true;
        owner_ = std::move(values);
    }

    // A vector built as a non-const object (so it may be edited when alone).
    void adopt_own(std::shared_ptr<std::vector<T>> values) {
        editable_ = values.get();
        adopt(std::move(values));
    }

    std::shared_ptr<const void> owner_;
    std::vector<T>* editable_ = nullptr;
    const T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool owns_ = false;
};

}  // namespace rankvane
