/*
 * Computes how many bytes the process can still take, from what Linux publishes about memory,
 * cgroups and the process itself. Each source yields SIZE_MAX when it sets or reveals no limit, so
 * in memory_left the smallest answer decides and an absent source drops out. Nothing is cached:
 * each call reads the files afresh.
 */
#include "index/SystemLimits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace rankvane {

namespace {

// The first number of a file such as /sys/fs/cgroup/memory.max; SIZE_MAX
// when it is missing or says "max".
std::size_t number_in(const char* path) {
    std::ifstream file(path);
    std::string word;
    if (!(file >> word) || word == "max") return SIZE_MAX;
    try {
        return static_cast<std::size_t>(std::stoull(word));
    } catch (...) {
        return SIZE_MAX;
    }
}

std::size_t cgroup_memory_left() {
    std::size_t limit = number_in("/sys/fs/cgroup/memory.max");
    std::size_t used = number_in("/sys/fs/cgroup/memory.current");
    if (limit == SIZE_MAX) {  // cgroup v1, where "no limit" is a huge number
        limit = number_in("/sys/fs/cgroup/memory/memory.limit_in_bytes");
        used = number_in("/sys/fs/cgroup/memory/memory.usage_in_bytes");
    }
    if (limit == SIZE_MAX || used == SIZE_MAX) return SIZE_MAX;
    // Use can stand at or above the limit; the test keeps the unsigned subtraction from wrapping
    // to a huge number.
    return limit > used ? limit - used : 0;
}

std::size_t system_memory_available() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::size_t kibibytes = 0;
    std::string unit;
    // Reading stops at the first line that is not a key, a number and a unit.
    while (meminfo >> key >> kibibytes >> unit)
        if (key == "MemAvailable:") return kibibytes * 1024;
    return SIZE_MAX;
}

}  // namespace

std::size_t address_space_left() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    std::ifstream statm("/proc/self/statm");
    std::size_t mapped_pages = 0;
    // A limit is set here but the use is unknown, so the answer is 0, not SIZE_MAX.
    if (!(statm >> mapped_pages)) return 0;
    const std::size_t mapped = mapped_pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return limit.rlim_cur > mapped ? static_cast<std::size_t>(limit.rlim_cur) - mapped : 0;
}

std::size_t memory_left() {
    return std::min({system_memory_available(), address_space_left(), cgroup_memory_left()});
}

}  // namespace rankvane
