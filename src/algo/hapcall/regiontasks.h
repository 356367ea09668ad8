// The regions of one shard as pool jobs, finished in the order they were
// cut: a region's job (its assembly, say) runs on the pool while the owner
// goes on scanning, and the owner then finishes the regions one after
// another in genome order (scoring, calling, writing), so the output does
// not depend on the number of threads or on the order the jobs ran in.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "base/coop.h"

namespace plx {

// Task: any type; its job, when it has one, may only touch the task itself
// and what stays constant while it is queued.
template <class Task>
class RegionTasks {
  public:
    RegionTasks() = default;
    RegionTasks(const RegionTasks&) = delete;
    RegionTasks& operator=(const RegionTasks&) = delete;
    // After a failure jobs may still be queued or running on the pool.
    ~RegionTasks() { waitAll(); }

    // Queues task; job(task) runs on pool when it has two threads or more,
    // otherwise when the task is finished.
    void add(std::unique_ptr<Task> task, thread_coop* pool, std::function<void(Task&)> job) {
        Entry entry{std::move(task), {}, std::move(job)};
        if (entry.job && pool && pool->threadCount() >= 2) {
            Task* const t = entry.task.get();
            entry.future = pool->submit([t, job = std::move(entry.job)] { job(*t); });
            entry.job = nullptr;
        }
        entries_.push_back(std::move(entry));
    }

    // Finishes the oldest tasks whose jobs are done, in order, then waits
    // for the oldest (running queued work meanwhile) until at most backlog
    // tasks are left; finish(task) runs on the calling thread.
    template <class Finish>
    void finish(size_t backlog, thread_coop* pool, Finish&& finish) {
        while (!entries_.empty()) {
            std::future<void>& f = entries_.front().future;
            if (f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
            finishOldest(pool, finish);
        }
        while (entries_.size() > backlog) finishOldest(pool, finish);
    }

    bool empty() const { return entries_.empty(); }
    const Task& oldest() const { return *entries_.front().task; }

  private:
    struct Entry {
        std::unique_ptr<Task> task;
        std::future<void> future;       // of the pool job
        std::function<void(Task&)> job;  // not yet run: it runs at finishing
    };

    template <class Finish>
    void finishOldest(thread_coop* pool, Finish& finish) {
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        if (entry.future.valid()) {
            if (pool) pool->waitHelping(entry.future);
            entry.future.get();
        } else if (entry.job) {
            entry.job(*entry.task);
        }
        finish(*entry.task);
    }

    void waitAll() {
        for (Entry& entry : entries_) {
            if (entry.future.valid()) entry.future.wait();
        }
    }

    std::deque<Entry> entries_;
};

}  // namespace plx
