#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/Vocabulary.h"

namespace rankvane {

// A term table of doubles (df, idf, optk_set, ...): values indexed by term id
// with its own key set, since Python can assign each table independently.
class TermValues {
public:
    bool contains(TermId id) const { return id < present_.size() && present_[id] != 0; }
    double get(TermId id) const { return values_[id]; }
    std::size_t size() const { return count_; }

    void set(TermId id, double value) {
        slot(id) = value;
    }
    // Adds to the entry, an absent one starting at 0.0.
    void add(TermId id, double amount) {
        double& value = slot(id);
        value = value + amount;
    }
    // Removes the entry, if any: the table then reads as one that never held it.
    void erase(TermId id) {
        if (!contains(id)) return;
        present_[id] = 0;
        values_[id] = 0.0;
        --count_;
    }
    // Reads the entry, entering it with 0.0 when it is absent.
    double get_or_insert_zero(TermId id) { return slot(id); }

    std::size_t memory_bytes() const { return values_.capacity() * sizeof(double) + present_.capacity(); }

    void clear() {
        values_.clear();
        present_.clear();
        count_ = 0;
    }

    template <class Visit>
    void for_each(Visit visit) const {
        for (std::size_t id = 0; id < present_.size(); ++id)
            if (present_[id]) visit(static_cast<TermId>(id), values_[id]);
    }

private:
    double& slot(TermId id) {
        if (id >= present_.size()) {
            present_.resize(static_cast<std::size_t>(id) + 1, 0);
            values_.resize(static_cast<std::size_t>(id) + 1, 0.0);
        }
        if (!present_[id]) {
            present_[id] = 1;
            values_[id] = 0.0;
            ++count_;
        }
        return values_[id];
    }

    std::vector<double> values_;
    std::vector<std::uint8_t> present_;
    std::size_t count_ = 0;
};

}  // namespace rankvane
