#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace rankvane {

// ln(offset + d) for the document frequencies d of a table: whole numbers,
// mostly small, so terms that share one share its logarithm, computed once
// (a fit or an update of a large vocabulary otherwise spends milliseconds
// in logarithms). Any other d is computed as it comes. Every value is the
// one std::log gives for the same sum.
class CountLogs {
public:
    explicit CountLogs(double offset) : offset_(offset) {}

    double operator()(double d) {
        if (!(d >= 0.0 && d < static_cast<double>(kLargestKept)) || d != std::floor(d)) return std::log(offset_ + d);
        const auto count = static_cast<std::size_t>(d);
        // NaN marks a logarithm not yet taken (one that is NaN is taken again).
        if (count >= logs_.size()) logs_.resize(count + 1, std::numeric_limits<double>::quiet_NaN());
        if (std::isnan(logs_[count])) logs_[count] = std::log(offset_ + d);
        return logs_[count];
    }

private:
    // Larger frequencies are few: each is computed where it is read.
    static constexpr std::size_t kLargestKept = std::size_t{1} << 16;

    double offset_;
    std::vector<double> logs_;
};

}  // namespace rankvane
