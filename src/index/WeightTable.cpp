#include "index/WeightTable.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

namespace rankvane {

namespace {

inline std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The most frequent bit pattern; a majority vote settles the common case
// without a hash map.
std::uint64_t most_frequent_bits(const std::vector<double>& values) {
    if (values.empty()) return bits_of(0.0);
    std::uint64_t candidate = bits_of(values[0]);
    std::size_t votes = 0;
    for (double v : values) {
        const std::uint64_t bits = bits_of(v);
        if (votes == 0) {
            candidate = bits;
            votes = 1;
        } else if (bits == candidate) {
            ++votes;
        } else {
            --votes;
        }
    }
    std::size_t candidate_count = 0;
    for (double v : values) candidate_count += bits_of(v) == candidate;
    if (candidate_count * 2 > values.size()) return candidate;
    std::unordered_map<std::uint64_t, std::size_t> counts;
    std::uint64_t best = candidate;
    std::size_t best_count = 0;
    for (double v : values) {
        const std::size_t count = ++counts[bits_of(v)];
        if (count > best_count) {
            best_count = count;
            best = bits_of(v);
        }
    }
    return best;
}

}  // namespace

std::shared_ptr<const AbsentRule> make_absent_rule(const std::vector<double>& values) {
    auto rule = std::make_shared<AbsentRule>();
    const std::uint64_t fill_bits = most_frequent_bits(values);
    std::memcpy(&rule->fill, &fill_bits, sizeof fill_bits);
    for (std::size_t doc = 0; doc < values.size(); ++doc) {
        if (bits_of(values[doc]) != fill_bits) {
            rule->exception_docs.push_back(static_cast<DocId>(doc));
            rule->exception_values.push_back(values[doc]);
        }
    }
    return rule;
}

void summarize_listed(WeightColumn& column) {
    column.listed_max = 0.0;
    column.listed_min = 0.0;
    column.listed_has_nan = false;
    if (!column.listed) return;
    bool first = true;
    for (std::size_t e = column.listed_begin; e < column.listed_end; ++e) {
        const double weight = column.listed->weight_of(e);
        if (std::isnan(weight)) {
            column.listed_has_nan = true;
            continue;
        }
        if (first || weight > column.listed_max) column.listed_max = weight;
        if (first || weight < column.listed_min) column.listed_min = weight;
        first = false;
    }
}

WeightColumn compress_column(const std::vector<double>& values) {
    WeightColumn column;
    column.length = values.size();
    const std::uint64_t fill_bits = most_frequent_bits(values);
    auto rule = std::make_shared<AbsentRule>();
    std::memcpy(&rule->fill, &fill_bits, sizeof fill_bits);
    column.absent = std::move(rule);
    auto docs = std::make_shared<std::vector<DocId>>();
    auto listed = std::make_shared<ListedStore>();
    for (std::size_t doc = 0; doc < values.size(); ++doc) {
        if (bits_of(values[doc]) != fill_bits) {
            docs->push_back(static_cast<DocId>(doc));
            listed->weights.push_back(values[doc]);
        }
    }
    if (!docs->empty()) {
        docs->shrink_to_fit();
        listed->weights.shrink_to_fit();
        column.listed_end = docs->size();
        listed->docs = std::move(docs);
        column.listed = std::move(listed);
    }
    summarize_listed(column);
    return column;
}

void expand_column(const WeightColumn& column, std::vector<double>& out) {
    const AbsentRule& absent = *column.absent;
    out.assign(column.length, absent.fill);
    for (std::size_t i = 0; i < absent.exception_docs.size(); ++i)
        if (absent.exception_docs[i] < column.length) out[absent.exception_docs[i]] = absent.exception_values[i];
    if (!column.listed) return;
    const ListedStore& listed = *column.listed;
    for (std::size_t e = column.listed_begin; e < column.listed_end; ++e) {
        const DocId doc = (*listed.docs)[e];
        if (doc < column.length) out[doc] = listed.weight_of(e);
    }
}

void WeightTable::set(TermId id, WeightColumn column) {
    if (id >= slot_of_term_.size()) slot_of_term_.resize(static_cast<std::size_t>(id) + 1, kNoSlot);
    if (slot_of_term_[id] == kNoSlot) {
        slot_of_term_[id] = static_cast<std::uint32_t>(columns_.size());
        columns_.push_back(std::move(column));
        term_of_slot_.push_back(id);
    } else {
        columns_[slot_of_term_[id]] = std::move(column);
    }
}

void WeightTable::clear() {
    slot_of_term_.clear();
    columns_.clear();
    term_of_slot_.clear();
}

}  // namespace rankvane
