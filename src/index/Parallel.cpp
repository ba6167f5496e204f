#include "index/Parallel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rankvane {

namespace {

// One parallel call: its chunks are claimed by index; the caller waits until
// the last one is finished.
struct Job {
    const std::function<void(std::size_t, std::size_t)>* run;
    std::size_t count;
    std::size_t grain;
    std::size_t chunks;
    std::atomic<std::size_t> next_chunk{0};
    // Guarded by the pool's mutex:
    std::size_t finished_chunks = 0;
    std::size_t busy_workers = 0;  // workers that may still touch the job
    std::exception_ptr failure;

    bool done() const { return finished_chunks == chunks && busy_workers == 0; }

    // Runs one unclaimed chunk; false when none is left.
    bool run_one(std::mutex& mutex, std::condition_variable& finished) {
        const std::size_t chunk = next_chunk.fetch_add(1);
        if (chunk >= chunks) return false;
        const std::size_t begin = chunk * grain;
        const std::size_t end = std::min(count, begin + grain);
        std::exception_ptr error;
        try {
            (*run)(begin, end);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(mutex);
        if (error && !failure) failure = error;
        ++finished_chunks;
        if (done()) finished.notify_all();
        return true;
    }
};

class WorkerPool {
public:
    explicit WorkerPool(std::size_t workers) {
        for (std::size_t w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        work_available_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    std::size_t workers() const { return threads_.size(); }

    void run(Job& job) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            jobs_.push_back(&job);
        }
        work_available_.notify_all();
        while (job.run_one(mutex_, chunk_finished_)) {
        }
        std::unique_lock<std::mutex> guard(mutex_);
        // The job lives on the caller's stack: wait until no worker holds it.
        chunk_finished_.wait(guard, [&] { return job.done(); });
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    }

private:
    // The oldest job with a chunk left to claim, or null.
    Job* open_job() {
        for (Job* job : jobs_)
            if (job->next_chunk.load() < job->chunks) return job;
        return nullptr;
    }

    void work() {
        std::unique_lock<std::mutex> guard(mutex_);
        for (;;) {
            work_available_.wait(guard, [&] { return stopping_ || open_job() != nullptr; });
            if (stopping_) return;
            Job* job = open_job();
            ++job->busy_workers;
            guard.unlock();
            while (job->run_one(mutex_, chunk_finished_)) {
            }
            guard.lock();
            if (--job->busy_workers == 0 && job->done()) chunk_finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_available_;
    std::condition_variable chunk_finished_;
    std::deque<Job*> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The thread setting and the pool are the process's, shared by every model
// and by both Python modules (they link one copy of this library).
std::atomic<std::size_t> requested_threads{1};
std::mutex pool_mutex;
std::shared_ptr<WorkerPool> pool;

// A child made by fork has none of its parent's threads: it forgets the pool
// (without joining threads that do not exist, or unlocking a mutex another
// thread of the parent may have held) and makes its own when needed. The
// parent's pool is left behind unreleased, on purpose.
void forget_pool_in_child() {
    new (&pool_mutex) std::mutex();
    new (&pool) std::shared_ptr<WorkerPool>();
}

std::shared_ptr<WorkerPool> pool_with(std::size_t workers) {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
    std::lock_guard<std::mutex> guard(pool_mutex);
    if (!pool || pool->workers() != workers) pool = std::make_shared<WorkerPool>(workers);
    return pool;
}

// The CPU quota of the cgroup (v2, then v1), as a whole number of cores
// rounded up; 0 when there is none.
std::size_t cgroup_quota_cores() {
    std::ifstream v2("/sys/fs/cgroup/cpu.max");
    std::string quota;
    double period = 0;
    if (v2 >> quota >> period) {
        if (quota == "max" || period <= 0) return 0;
        return static_cast<std::size_t>(std::ceil(std::stod(quota) / period));
    }
    std::ifstream v1_quota("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::ifstream v1_period("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    double quota_us = -1;
    if (v1_quota >> quota_us && v1_period >> period && quota_us > 0 && period > 0)
        return static_cast<std::size_t>(std::ceil(quota_us / period));
    return 0;
}

}  // namespace

std::size_t usable_cores() {
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = std::max(1, CPU_COUNT(&allowed));
    const std::size_t quota = cgroup_quota_cores();
    if (quota > 0) cores = std::min(cores, quota);
    return cores;
}

void set_thread_count(std::size_t threads) { requested_threads.store(threads); }

std::size_t thread_count() {
    const std::size_t requested = requested_threads.load();
    return requested == 0 ? usable_cores() : requested;
}

void parallel_chunks(std::size_t count, std::size_t grain,
                     const std::function<void(std::size_t begin, std::size_t end)>& run) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t chunks = (count + grain - 1) / grain;
    const std::size_t threads = std::min(thread_count(), chunks);
    if (threads <= 1) {
        run(0, count);
        return;
    }
    Job job;
    job.run = &run;
    job.count = count;
    job.grain = grain;
    job.chunks = chunks;
    // The pool keeps the size of the setting; workers beyond the chunks idle.
    const std::shared_ptr<WorkerPool> workers = pool_with(thread_count() - 1);
    workers->run(job);
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace rankvane
