#include "algo/hapcall/regiontasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/coop.h"

namespace plx {
namespace {

struct Job {
    int index = 0;
    int value = -1;  // set by the job
};

std::unique_ptr<Job> job(int index) {
    auto j = std::make_unique<Job>();
    j->index = index;
    return j;
}

// Jobs that end in any order are finished in the order they were added,
// each after its job, with at most the backlog left unfinished; without a
// pool the job runs when its task is finished.
TEST(RegionTasks, FinishedInOrderAfterTheirJobs) {
    thread_coop pool;
    for (int t = 0; t < 4; ++t) pool.addThread([] {});
    for (thread_coop* p : {&pool, static_cast<thread_coop*>(nullptr)}) {
        std::vector<int> order;
        std::atomic<int> ran{0};
        int added = 0;
        RegionTasks<Job> tasks;
        const auto finish = [&](Job& j) {
            EXPECT_EQ(j.value, j.index * j.index) << j.index;
            order.push_back(j.index);
        };
        for (int i = 0; i < 40; ++i) {
            tasks.add(job(i), p, [&ran](Job& j) {
                std::this_thread::sleep_for(std::chrono::milliseconds((40 - j.index) % 5));
                j.value = j.index * j.index;
                ++ran;
            });
            ++added;
            if (!p) EXPECT_EQ(ran.load(), i) << "a job without a pool ran before its finishing";
            tasks.finish(3, p, finish);
            EXPECT_LE(added - int(order.size()), 3);
        }
        tasks.finish(0, p, finish);
        EXPECT_TRUE(tasks.empty());
        ASSERT_EQ(order.size(), 40u);
        for (int i = 0; i < 40; ++i) EXPECT_EQ(order[size_t(i)], i);
    }
    pool.shutdown();
}

// A job's failure comes out of finish; the tasks left are waited for
// before they are freed.
TEST(RegionTasks, FailureRethrownAndTheRestWaitedFor) {
    thread_coop pool;
    for (int t = 0; t < 4; ++t) pool.addThread([] {});
    std::atomic<int> done{0};
    {
        RegionTasks<Job> tasks;
        for (int i = 0; i < 12; ++i) {
            tasks.add(job(i), &pool, [&done](Job& j) {
                if (j.index == 1) throw std::runtime_error("job failed");
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                j.value = j.index;
                ++done;
            });
        }
        EXPECT_THROW(tasks.finish(0, &pool, [](Job&) {}), std::runtime_error);
        EXPECT_FALSE(tasks.empty());
    }
    EXPECT_EQ(done.load(), 11);
    pool.shutdown();
}

}  // namespace
}  // namespace plx
