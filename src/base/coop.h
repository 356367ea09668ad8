// The task pool on which all parallel work runs. Tasks nest: a task may
// submit children and wait for them, and a waiting thread runs queued work
// of its own nesting level or deeper meanwhile, so a pool with few threads,
// or none, still makes progress.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace plx {

struct ProfileCounter;

class thread_coop {
  public:
    using task_type = std::packaged_task<void()>;
    static constexpr int kLevels = 8;

    // idleCounter (may be null) is charged with the time threads sleep here.
    explicit thread_coop(ProfileCounter* idleCounter = nullptr);
    ~thread_coop();
    thread_coop(const thread_coop&) = delete;
    thread_coop& operator=(const thread_coop&) = delete;

    // Starts a pool thread that runs start (not empty) and then serves the
    // pool until shutdown. Owner only.
    void addThread(std::function<void()> start);

    // Queues fn at the calling thread's nesting level.
    std::future<void> submit(std::function<void()> fn);
    void enqueue(task_type&& task);

    // Runs queued tasks of the caller's level or deeper until a search comes
    // back empty: 0 takes only what is queued now, a positive value lets each
    // search sleep that many milliseconds, a negative one sleeps until shutdown.
    void runTasks(int timeoutMs);
    bool dequeue(task_type& out, int timeoutMs);

    // Waits for every future of the range, running queued work before
    // blocking on each, then rethrows the first stored exception by position.
    template <class It>
    void waitAll(It first, It last);

    // Returns once f, the future of a task of this pool, is ready, running
    // queued tasks of the caller's level or deeper one at a time meanwhile,
    // as long as no idle pool thread could take them (an idle thread would
    // start them sooner, and the caller has its own work to go back to).
    // Sleeps when there is nothing to run, until a task is queued or one
    // finishes. Does not get f.
    void waitHelping(const std::future<void>& f);

    // Lets every start function and queued task finish, then joins all
    // threads. The pool can be given threads again afterwards. Owner only.
    void shutdown();

    size_t threadCount() const { return threads.size(); }

    // Number of pool tasks the calling thread is running, nested in its stack.
    static int nestingLevel();

  private:
    void workerLoop(std::function<void()> start);
    void threadLeaves();
    // A queued task of the caller's level or deeper, the deepest first.
    // Under the mutex.
    bool takeQueued(task_type& out);
    // Whether a thread sleeping for tasks could take one of level. Under the
    // mutex.
    bool idleThreadFor(int level) const;
    void runOne(task_type& task);

    std::vector<std::thread> threads;
    int alive = 1;
    int lowestWaiting = kLevels;
    std::vector<std::deque<task_type>> taskq;
    std::mutex mutex;
    std::condition_variable wakeup;
    // Threads sleeping in dequeue, by nesting level.
    int idleAt[kLevels] = {};
    // Threads sleeping in waitHelping, woken by every queued or finished task.
    int helpers = 0;
    std::condition_variable helperWakeup;
    ProfileCounter* idleCounter;
};

template <class It>
void thread_coop::waitAll(It first, It last) {
    for (It it = first; it != last; ++it) {
        runTasks(0);
        it->wait();  // a plain wait: nothing runs while blocked here
    }
    for (It it = first; it != last; ++it) {
        std::exception_ptr failure;
        try {
            it->get();  // releases the future
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // get() released the failed future too; give the caller back a
            // valid one holding the same exception.
            std::promise<void> keep;
            keep.set_exception(failure);
            *it = keep.get_future();
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace plx
