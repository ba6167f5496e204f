#include "index/Parallel.h"

#include "index/SystemLimits.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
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

// A joinable native thread with a modest stack. Workers run flat loops over
// chunks, so they need far less than the default (the stack rlimit, often
// 8 MiB): a large pool must not eat a constrained address space.
class WorkerThread {
public:
    static constexpr std::size_t kStackBytes = std::size_t{2} << 20;

    // Starts body on a new thread; false when the system refuses one.
    bool start(std::function<void()> body) {
        body_ = std::make_unique<std::function<void()>>(std::move(body));
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) return false;
        pthread_attr_setstacksize(&attributes, kStackBytes);
        started_ = pthread_create(&thread_, &attributes, &WorkerThread::enter, body_.get()) == 0;
        pthread_attr_destroy(&attributes);
        return started_;
    }
    void join() {
        if (started_) pthread_join(thread_, nullptr);
        started_ = false;
    }

private:
    static void* enter(void* body) {
        (*static_cast<std::function<void()>*>(body))();
        return nullptr;
    }

    pthread_t thread_{};
    bool started_ = false;
    std::unique_ptr<std::function<void()>> body_;
};

// The workers a limited address space affords. Each costs its stack and, once
// it allocates, a malloc arena that glibc reserves at 64 MiB. They may take a
// quarter of what is left: when glibc cannot allocate a new thread's
// thread-local data it ends the process instead of failing the thread's start.
std::size_t affordable_workers(std::size_t wanted) {
    constexpr std::size_t kWorkerAddressSpace = WorkerThread::kStackBytes + (std::size_t{64} << 20);
    const std::size_t left = address_space_left();
    if (left == SIZE_MAX) return wanted;
    return std::min(wanted, left / 4 / kWorkerAddressSpace);
}

class WorkerPool {
public:
    // Starts up to `workers` threads; when the system refuses one (address
    // space, thread limits), the pool keeps those it has, down to none: the
    // caller's thread then does all the work.
    explicit WorkerPool(std::size_t workers) {
        workers = affordable_workers(workers);
        threads_.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            WorkerThread thread;
            if (!thread.start([this] { work(); })) break;
            threads_.push_back(std::move(thread));
        }
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        work_available_.notify_all();
        for (WorkerThread& thread : threads_) thread.join();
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
    std::vector<WorkerThread> threads_;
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

// The most workers the system let the pool start, once it refused one: later
// calls do not retry (and rebuild the pool) on every batch. A new thread
// setting tries again.
std::size_t attainable_workers = std::numeric_limits<std::size_t>::max();

// A pool of at least `wanted` workers (fewer where the system refuses more)
// and at most `most`, the setting's. A pool that fits is kept, so batches of
// different sizes do not churn threads.
std::shared_ptr<WorkerPool> pool_with(std::size_t wanted, std::size_t most) {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
    std::lock_guard<std::mutex> guard(pool_mutex);
    wanted = std::min(wanted, attainable_workers);
    if (pool && pool->workers() >= wanted && pool->workers() <= most) return pool;
    pool.reset();  // a call still running on the old pool keeps it until it returns
    pool = std::make_shared<WorkerPool>(wanted);
    if (pool->workers() < wanted) attainable_workers = pool->workers();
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

void set_thread_count(std::size_t threads) {
    if (threads > kMaxThreads)
        throw std::invalid_argument("the thread count must be at most " + std::to_string(kMaxThreads) + ", not " +
                                    std::to_string(threads));
    requested_threads.store(threads);
    std::lock_guard<std::mutex> guard(pool_mutex);
    attainable_workers = std::numeric_limits<std::size_t>::max();
}

std::size_t thread_count() {
    const std::size_t requested = requested_threads.load();
    return requested == 0 ? usable_cores() : requested;
}

void parallel_chunks(std::size_t count, std::size_t grain,
                     const std::function<void(std::size_t begin, std::size_t end)>& run) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t chunks = (count + grain - 1) / grain;
    const std::size_t setting = thread_count();
    const std::size_t threads = std::min(setting, chunks);
    if (threads <= 1) {
        run(0, count);
        return;
    }
    Job job;
    job.run = &run;
    job.count = count;
    job.grain = grain;
    job.chunks = chunks;
    // Never more workers than chunks beside the caller's: a small batch with a
    // large setting starts no idle threads.
    const std::shared_ptr<WorkerPool> workers = pool_with(threads - 1, setting - 1);
    workers->run(job);
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace rankvane
