#pragma once

#include <condition_variable>
#include <mutex>

namespace rankvane {

// A reader/writer lock that prefers writers: once a writer waits, new
// readers wait behind it, so queries in a loop cannot starve a refit.
// Meets the SharedLockable requirements (std::shared_lock, std::unique_lock).
class ModelLock {
public:
    void lock_shared() {
        std::unique_lock<std::mutex> guard(mutex_);
        readers_may_enter_.wait(guard, [&] { return !writing_ && writers_waiting_ == 0; });
        ++readers_;
    }
    void unlock_shared() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (--readers_ == 0 && writers_waiting_ > 0) writer_may_enter_.notify_one();
    }
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        ++writers_waiting_;
        writer_may_enter_.wait(guard, [&] { return !writing_ && readers_ == 0; });
        --writers_waiting_;
        writing_ = true;
    }
    void unlock() {
        std::unique_lock<std::mutex> guard(mutex_);
        writing_ = false;
        if (writers_waiting_ > 0) {
            writer_may_enter_.notify_one();
        } else {
            readers_may_enter_.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable readers_may_enter_;
    std::condition_variable writer_may_enter_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writing_ = false;
};

}  // namespace rankvane
