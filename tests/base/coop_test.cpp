/*
 * Runs thread_coop with tasks that submit and await further tasks, with pools that have no
 * threads, and through failure, shutdown and destruction. Tasks enter by submit, which hands back
 * a future; waitAll, waitHelping and runTasks then let the calling thread run queued tasks itself,
 * which is why several tests work without addThread. Tasks capture locals of the test or of their
 * parent task by reference, so a wait or a shutdown has to end before those locals go away. Where
 * the order between threads matters, a promise and a shared future enforce it.
 */
#include "base/coop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/profile.h"

namespace plx {

namespace {

// Sum of 0..n-1 computed by three levels of tasks: each top task splits its
// range into children, each child into grandchildren.
long nestedSum(thread_coop& pool, int n) {
    constexpr int kTop = 16, kChildren = 8, kGrandchildren = 8;
    std::vector<long> partial(kTop);
    std::vector<std::future<void>> top;
    // The divisions drop remainders, so n must be a multiple of 16 * 8 * 8 = 1024 or the tail of
    // the range is never summed. For n = 65536 a top task covers 4096 numbers, a child 512 and a
    // grandchild 64.
    int chunk = n / kTop;
    for (int t = 0; t < kTop; ++t) {
        top.push_back(pool.submit([&pool, &partial, t, chunk] {
            // Exactly 1, because nestedSum is called outside any task and a waiting task must not
            // pick up another top task, which would give 2.
            EXPECT_EQ(1, thread_coop::nestingLevel());
            std::vector<long> childSums(kChildren);
            std::vector<std::future<void>> children;
            int childChunk = chunk / kChildren;
            for (int c = 0; c < kChildren; ++c) {
                children.push_back(pool.submit(
                    [&pool, &childSums, c, base = t * chunk + c * childChunk, childChunk] {
                        EXPECT_LE(thread_coop::nestingLevel(), 2);  // a waiting parent may run it
                        std::vector<long> leaf(kGrandchildren);
                        std::vector<std::future<void>> grand;
                        int leafChunk = childChunk / kGrandchildren;
                        for (int g = 0; g < kGrandchildren; ++g) {
                            grand.push_back(
                                pool.submit([&leaf, g, from = base + g * leafChunk, leafChunk] {
                                    EXPECT_LE(thread_coop::nestingLevel(), 3);
                                    for (int i = from; i < from + leafChunk; ++i) leaf[g] += i;
                                }));
                        }
                        // The grandchildren write into leaf by reference, each to its own element
                        // and without a lock. This wait is what makes it valid to add the elements
                        // up and then let leaf go out of scope.
                        pool.waitAll(grand.begin(), grand.end());
                        childSums[c] = std::accumulate(leaf.begin(), leaf.end(), 0L);
                    }));
            }
            pool.waitAll(children.begin(), children.end());
            partial[t] = std::accumulate(childSums.begin(), childSums.end(), 0L);
        }));
    }
    pool.waitAll(top.begin(), top.end());
    return std::accumulate(partial.begin(), partial.end(), 0L);
}

// The parameter is the number of threads added to the pool.
class CoopThreads : public testing::TestWithParam<int> {};

TEST_P(CoopThreads, NestedSumIsExact) {
    thread_coop pool(getProfileCounter("idle.test"));
    for (int i = 0; i < GetParam(); ++i) pool.addThread([] {});
    constexpr int n = 16 * 8 * 8 * 64;
    for (int round = 0; round < 5; ++round) {
        // long(n) keeps the product out of int: 65536 * 65535 = 4294901760 does not fit 32 signed
        // bits, while half of it, 2147450880, is the expected sum.
        EXPECT_EQ(long(n) * (n - 1) / 2, nestedSum(pool, n));
    }
    pool.shutdown();
    EXPECT_EQ(0u, pool.threadCount());
}

// With 0 threads the test's own thread has to run every task from inside waitAll; with 1 and 8 it
// shares them with the pool.
INSTANTIATE_TEST_SUITE_P(Pool, CoopThreads, testing::Values(0, 1, 8));

// The third task fails first in time and the second fails first in the range; waitAll must report
// the second. The second blocks its thread until the third has thrown, so another thread has to be
// free to run the third.
TEST(Coop, WaitAllRethrowsByPositionAfterEveryTaskEnded) {
    thread_coop pool;
    pool.addThread([] {});
    pool.addThread([] {});
    std::promise<void> thirdThrew;
    std::shared_future<void> thirdThrewF = thirdThrew.get_future().share();
    std::atomic<bool> secondFinished{false};
    std::vector<std::future<void>> f;
    f.push_back(pool.submit([] {}));
    f.push_back(pool.submit([thirdThrewF, &secondFinished] {
        thirdThrewF.wait();  // fail later in time than the third task
        secondFinished = true;
        throw std::runtime_error("second");
    }));
    f.push_back(pool.submit([&thirdThrew] {
        thirdThrew.set_value();
        throw std::runtime_error("third");
    }));
    try {
        pool.waitAll(f.begin(), f.end());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("second", e.what());
    }
    // The flag is set just before the throw, so it shows that the second task had run to its end
    // when waitAll gave up.
    EXPECT_TRUE(secondFinished);
    // The future ahead of the failing one has been consumed. The failing one and those behind it
    // keep their state, so the caller can still fetch each error from them.
    EXPECT_FALSE(f[0].valid());
    ASSERT_TRUE(f[1].valid());
    ASSERT_TRUE(f[2].valid());
    EXPECT_THROW(f[1].get(), std::runtime_error);
    try {
        f[2].get();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("third", e.what());
    }
    pool.shutdown();
}

TEST(Coop, WaitingTaskRunsOnlyItsOwnLevelOrDeeper) {
    thread_coop pool;  // no threads: everything runs in this thread
    std::atomic<bool> shallowRan{false};
    // Starts as true so that the check at the end passes only if the outer task really got as far
    // as overwriting it.
    bool shallowRanWhileWaiting = true;
    auto outer = pool.submit([&] {
        std::vector<std::future<void>> children;
        std::atomic<int> ran{0};
        for (int i = 0; i < 3; ++i) children.push_back(pool.submit([&ran] { ++ran; }));
        pool.waitAll(children.begin(), children.end());
        EXPECT_EQ(3, ran.load());
        pool.runTasks(0);  // the level-0 task stays queued
        shallowRanWhileWaiting = shallowRan;
    });
    // Queued behind the outer task before anything runs, so it is available, and must be left
    // alone, when the outer task calls runTasks(0).
    auto shallow = pool.submit([&] { shallowRan = true; });
    pool.runTasks(0);
    EXPECT_FALSE(shallowRanWhileWaiting);
    EXPECT_TRUE(shallowRan);
    outer.get();
    shallow.get();
}

// While its task runs on the pool thread, a waiting thread runs the queued
// tasks (the last of them lets the pool's task end), then sleeps until the
// task it waits for is done.
TEST(Coop, WaitHelpingRunsQueuedTasksWhileItsTaskRuns) {
    thread_coop pool;
    pool.addThread([] {});
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<void> busy = pool.submit([&started, released] {
        started.set_value();
        released.wait();
    });
    // Without this wait the test thread could pick up the busy task itself inside waitHelping and
    // block on a release that only later tasks give.
    started.get_future().wait();  // the only pool thread is busy now
    std::vector<std::thread::id> ranOn(4);
    std::vector<std::future<void>> queued;
    for (size_t i = 0; i < ranOn.size(); ++i) {
        queued.push_back(pool.submit([&ranOn, &release, i] {
            ranOn[i] = std::this_thread::get_id();
            // Relies on the tasks running in the order submitted. If the last one ran earlier, the
            // pool thread would come free and could take some of the rest, and the thread id check
            // would fail.
            if (i + 1 == ranOn.size()) release.set_value();
        }));
    }
    pool.waitHelping(busy);
    EXPECT_EQ(std::future_status::ready, busy.wait_for(std::chrono::seconds(0)));
    for (const std::thread::id& id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
    busy.get();
    pool.waitAll(queued.begin(), queued.end());
    pool.shutdown();
}

TEST(Coop, RunTasksWithNothingQueuedReturns) {
    thread_coop pool;
    pool.runTasks(0);
    pool.runTasks(5);
}

TEST(Coop, ShutdownDrainsQueuedTasksAndAwaitsStartFunctions) {
    thread_coop pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> startReturned{false};
    pool.addThread([released, &startReturned] {
        released.wait();
        startReturned = true;
    });
    std::atomic<int> ran{0};
    std::vector<std::future<void>> f;
    for (int i = 0; i < 50; ++i) f.push_back(pool.submit([&ran] { ++ran; }));
    // shutdown blocks this thread until the start function returns, so the release has to come
    // from another thread.
    std::thread releaser([&release] { release.set_value(); });
    pool.shutdown();
    releaser.join();
    EXPECT_TRUE(startReturned);
    EXPECT_EQ(50, ran.load());
    for (auto& x : f) EXPECT_EQ(std::future_status::ready, x.wait_for(std::chrono::seconds(0)));

    // Back to its constructed state: it can be given threads again.
    pool.addThread([] {});
    auto again = pool.submit([&ran] { ++ran; });
    // A single future serves as a range of one through its address and the address past it.
    pool.waitAll(&again, &again + 1);
    EXPECT_EQ(51, ran.load());
    pool.shutdown();
}

TEST(Coop, PrivatePoolOfStartFunctions) {
    thread_coop pool;
    std::atomic<long> work{0};
    for (int i = 0; i < 16; ++i) {
        pool.addThread([&work] {
            // Relaxed increments are enough, since the total is read only after shutdown has
            // waited for the 16 start functions: 16 * 1000 = 16000.
            for (int j = 0; j < 1000; ++j) work.fetch_add(1, std::memory_order_relaxed);
        });
    }
    pool.shutdown();
    EXPECT_EQ(16000, work.load());
}

TEST(Coop, UnrunTasksOfADestroyedPoolReportBrokenPromise) {
    std::future<void> f;
    {
        thread_coop pool;
        // The pool has no threads and nobody waits, so the task is still queued when the pool is
        // destroyed, and its promise goes with it.
        f = pool.submit([] {});
    }
    try {
        f.get();
        FAIL();
    } catch (const std::future_error& e) {
        EXPECT_EQ(std::future_errc::broken_promise, e.code());
    }
}

TEST(Coop, WaitAllOnAnEmptyFutureRaisesNoState) {
    thread_coop pool;
    std::future<void> none;
    try {
        pool.waitAll(&none, &none + 1);
        FAIL();
    } catch (const std::future_error& e) {
        EXPECT_EQ(std::future_errc::no_state, e.code());
    }
}

// Has no end condition: with no pool threads, each wait runs the next task deeper on the same
// stack until the pool's nesting check aborts the process.
void submitDeeper(thread_coop& pool, int depth) {
    auto f = pool.submit([&pool, depth] { submitDeeper(pool, depth + 1); });
    pool.waitAll(&f, &f + 1);
}

TEST(CoopDeathTest, NestingBeyondEightLevelsIsABrokenInvariant) {
    // This style starts the test binary afresh for the child instead of carrying on from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    thread_coop pool;
    EXPECT_DEATH(submitDeeper(pool, 0), "nested < \\(int\\)taskq.size\\(\\)");
}

}  // namespace

}  // namespace plx
