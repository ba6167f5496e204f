#pragma once

// The process-wide pool of native threads that batch calls and fitting may
// spread their work over. By default there is one thread, the caller's: the
// pool starts threads only once more are asked for, lazily, and a child
// process made by fork starts afresh.

#include <cstddef>
#include <functional>

namespace rankvane {

// The largest thread setting: beyond it a pool only costs address space.
constexpr std::size_t kMaxThreads = 1024;

// 0: every core this process may use (its CPU affinity, capped by a cgroup
// CPU quota); n > 0: n threads, the caller's included. Above kMaxThreads
// throws std::invalid_argument.
void set_thread_count(std::size_t threads);
// The threads a parallel call uses now, the caller's included (at least 1).
std::size_t thread_count();
// The cores this process may use.
std::size_t usable_cores();

// Runs run(begin, end) over chunks of [0, count) of `grain` items (the last
// one shorter), on the caller and the pool's threads together, and returns
// once every chunk is done. Chunks go to whichever thread is free, so each
// call of `run` must be independent of the others; the first exception thrown
// by a chunk is rethrown here. With one thread, or a single chunk, everything
// runs on the caller.
void parallel_chunks(std::size_t count, std::size_t grain,
                     const std::function<void(std::size_t begin, std::size_t end)>& run);

}  // namespace rankvane
