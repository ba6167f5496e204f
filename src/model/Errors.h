#pragma once

#include <stdexcept>
#include <string>

namespace rankvane {

// A term the model does not know where the caller named one (raised to
// Python as KeyError with the term as its argument). Other errors use the
// standard exceptions: std::invalid_argument and std::length_error for bad
// values, std::out_of_range for an index past the end.
struct UnknownTerm : std::runtime_error {
    explicit UnknownTerm(const std::string& term) : std::runtime_error(term) {}
};

}  // namespace rankvane
