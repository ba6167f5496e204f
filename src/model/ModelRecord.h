#pragma once

// The plain forms in which a model's members leave it (attribute reads and
// model files) and in which a model file's values enter it. The interpreter
// turns them into Python values and back; the model never sees Python.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "index/FreqStore.h"
#include "index/TermValues.h"
#include "index/WeightTable.h"
#include "text/Analyzer.h"

namespace rankvane {

// Copies of term-keyed members, with the vocabulary as it was when they were
// taken: a later refit changes neither.
using TermNames = std::shared_ptr<const std::vector<std::string>>;
struct TermValuesCopy {
    TermNames names;
    TermValues values;
};
struct FieldTermValuesCopy {
    TermNames names;
    std::vector<TermValues> fields;
};
struct FreqCopy {
    TermNames names;
    FreqStore freq;
};
struct FieldFreqCopy {
    TermNames names;
    std::vector<FreqStore> fields;
};
// Columns share their stores with the model: they are never changed in place.
struct WeightTableCopy {
    TermNames names;
    WeightTable table;
};

using AnalyzerRef = std::shared_ptr<const text::Analyzer>;
using SavedValue = std::variant<bool, double, std::uint64_t, std::uint32_t, std::vector<double>, std::vector<std::uint64_t>,
                                std::vector<std::vector<std::uint64_t>>, TermValuesCopy, FieldTermValuesCopy,
                                FreqCopy, FieldFreqCopy, WeightTableCopy, AnalyzerRef>;
// A model file's contents, keys in file order.
using ModelRecord = std::vector<std::pair<std::string, SavedValue>>;

// Tables as assigned from Python.
using TermTableInput = std::unordered_map<std::string, double>;
using CountsInput = std::vector<std::unordered_map<std::string, std::uint64_t>>;
using CountsPerField = std::vector<CountsInput>;
using WeightsInput = std::unordered_map<std::string, std::vector<double>>;
// Tables as read from a model file, in the file's order. Interning their terms
// in that order rebuilds the vocabulary the file was written from, so a loaded
// model saves the same bytes again.
using OrderedTermValues = std::vector<std::pair<std::string, double>>;
using OrderedCounts = std::vector<std::vector<std::pair<std::string, std::uint64_t>>>;
using OrderedCountsPerField = std::vector<OrderedCounts>;
using OrderedColumns = std::vector<std::pair<std::string, WeightColumn>>;

using LoadedValue = std::variant<bool, double, std::uint64_t, std::uint32_t, std::vector<double>, std::vector<std::uint64_t>,
                                 std::vector<std::vector<std::uint64_t>>, OrderedTermValues, OrderedCounts,
                                 OrderedCountsPerField, std::vector<TermTableInput>, OrderedColumns, AnalyzerRef>;

// One key a model file holds: `value` holds the alternative its value is
// read as, and `store` puts the read value into the model. A file may lack an
// optional key: then `value` is stored as constructed.
struct FileKey {
    std::string name;
    LoadedValue value;
    std::function<void(LoadedValue&&)> store;
    bool optional = false;
};

template <class Value, class Store>
FileKey file_key(const char* name, Store store) {
    return {name, LoadedValue(std::in_place_type<Value>),
            [store](LoadedValue&& value) { store(std::get<Value>(std::move(value))); }};
}

}  // namespace rankvane
