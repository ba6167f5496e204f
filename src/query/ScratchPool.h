#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "query/QueryScratch.h"

namespace rankvane {

// Scratch for concurrent queries: each caller borrows one scratch for the
// length of its call and hands it back, so a model answering one query at a
// time keeps reusing the same pages.
class ScratchPool {
public:
    class Lease {
    public:
        Lease(ScratchPool& pool, std::unique_ptr<QueryScratch> scratch)
            : pool_(pool), scratch_(std::move(scratch)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.give_back(std::move(scratch_)); }
        QueryScratch& operator*() { return *scratch_; }

    private:
        ScratchPool& pool_;
        std::unique_ptr<QueryScratch> scratch_;
    };

    Lease borrow() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (idle_.empty()) return Lease(*this, std::make_unique<QueryScratch>());
        std::unique_ptr<QueryScratch> scratch = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(scratch));
    }

private:
    // Each idle scratch holds memory in proportion to N: keep only a few.
    static constexpr std::size_t kMaxIdle = 8;

    void give_back(std::unique_ptr<QueryScratch> scratch) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(scratch));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<QueryScratch>> idle_;
};

}  // namespace rankvane
