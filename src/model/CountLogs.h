#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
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
        if (count >= logs_.size()) {
            logs_.resize(count + 1, 0.0);
            known_.resize(count + 1, 0);
        }
        if (known_[count] == 0) {
            logs_[count] = std::log(offset_ + d);
            known_[count] = 1;
        }
        return logs_[count];
    }

private:
    // Larger frequencies are few: each is computed where it is read.
    static constexpr std::size_t kLargestKept = std::size_t{1} << 16;

    double offset_;
    std::vector<double> logs_;
    std::vector<std::uint8_t> known_;
};

}  // namespace rankvane
