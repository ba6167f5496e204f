#pragma once

// What this process may still take from the system, so that work that would
// exceed it can refuse up front instead of failing (or aborting) halfway.

#include <cstddef>

namespace rankvane {

// Address space this process may still map under RLIMIT_AS, or SIZE_MAX
// without a limit.
std::size_t address_space_left();

// Memory this process may still use: the least of the system's available
// memory, the address space left and its cgroup's memory limit less its use.
std::size_t memory_left();

}  // namespace rankvane
