#include "base/coop.h"

#include <algorithm>
#include <chrono>

#include "base/check.h"
#include "base/profile.h"

namespace plx {

namespace {

// Pool tasks the calling thread is running, whatever pool they came from.
thread_local int nested = 0;

// Unbounded sleeps are cut into waits of at most this long.
constexpr std::chrono::seconds kMaxSleep(3600);

}  // namespace

thread_coop::thread_coop(ProfileCounter* idleCounter) : taskq(kLevels), idleCounter(idleCounter) {}

thread_coop::~thread_coop() {
    if (!threads.empty()) shutdown();
}

int thread_coop::nestingLevel() {
    return nested;
}

void thread_coop::addThread(std::function<void()> start) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++alive;
    }
    threads.emplace_back(&thread_coop::workerLoop, this, std::move(start));
}

std::future<void> thread_coop::submit(std::function<void()> fn) {
    task_type task(std::move(fn));
    std::future<void> result = task.get_future();
    enqueue(std::move(task));
    return result;
}

void thread_coop::enqueue(task_type&& task) {
    // Tasks nest at most kLevels deep: a task run from the deepest level may
    // not submit.
    PLX_ASSERT(nested < (int)taskq.size());
    std::lock_guard<std::mutex> lock(mutex);
    if (lowestWaiting <= nested) {
        // Some sleeper may take a task of this level.
        wakeup.notify_all();
        lowestWaiting = kLevels;
    }
    if (helpers > 0) helperWakeup.notify_all();
    taskq[nested].push_back(std::move(task));
}

bool thread_coop::takeQueued(task_type& out) {
    // Deepest level first; never below the caller's own level.
    for (int level = kLevels - 1; level >= nested; --level) {
        std::deque<task_type>& q = taskq[level];
        if (!q.empty()) {
            out = std::move(q.front());
            q.pop_front();
            return true;
        }
    }
    return false;
}

bool thread_coop::idleThreadFor(int level) const {
    for (int l = 0; l <= level && l < kLevels; ++l) {
        if (idleAt[l] > 0) return true;
    }
    return false;
}

bool thread_coop::dequeue(task_type& out, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        if (takeQueued(out)) return true;
        if (timeoutMs >= 0 && Clock::now() >= deadline) return false;
        if (alive <= 0) return false;

        ProfileTimer idle(idleCounter);
        lowestWaiting = std::min(lowestWaiting, nested);
        const int level = std::min(nested, kLevels - 1);
        ++idleAt[level];
        if (timeoutMs >= 0) {
            wakeup.wait_until(lock, deadline);
        } else {
            wakeup.wait_for(lock, kMaxSleep);
        }
        --idleAt[level];
    }
}

void thread_coop::runOne(task_type& task) {
    ++nested;
    task();  // an exception lands in the task's future
    --nested;
    task = task_type();  // drop the task's captures before searching again
    std::lock_guard<std::mutex> lock(mutex);
    if (helpers > 0) helperWakeup.notify_all();
}

void thread_coop::runTasks(int timeoutMs) {
    task_type task;
    while (dequeue(task, timeoutMs)) runOne(task);
}

void thread_coop::waitHelping(const std::future<void>& f) {
    const auto ready = [&f] {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    task_type task;
    while (!ready()) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (idleThreadFor(nested) || !takeQueued(task)) {
                // Checked under the mutex: a task finishing later notifies
                // only after this thread sleeps.
                if (ready()) return;
                ProfileTimer idle(idleCounter);
                ++helpers;
                helperWakeup.wait_for(lock, kMaxSleep);
                --helpers;
                continue;
            }
        }
        runOne(task);
    }
}

void thread_coop::threadLeaves() {
    std::lock_guard<std::mutex> lock(mutex);
    if (--alive <= 0) wakeup.notify_all();
}

void thread_coop::workerLoop(std::function<void()> start) {
    start();
    threadLeaves();
    runTasks(-1);
}

void thread_coop::shutdown() {
    threadLeaves();
    for (std::thread& t : threads) t.join();
    threads.clear();
    std::lock_guard<std::mutex> lock(mutex);
    ++alive;
}

}  // namespace plx
