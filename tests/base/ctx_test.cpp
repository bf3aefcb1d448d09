#include "base/ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kw {
namespace {

using namespace std::chrono_literals;

TEST(Ctx, CancelReachesChildrenNotParents) {
    Ctx root = Ctx::background();
    Ctx parent = root.with_cancel();
    Ctx child = parent.with_cancel();
    Ctx sibling = root.with_cancel();
    parent.cancel();
    EXPECT_TRUE(child.done());
    EXPECT_EQ(child.err(), "context canceled");
    EXPECT_FALSE(root.done());
    EXPECT_FALSE(sibling.done());
    EXPECT_TRUE(parent.with_cancel().done());  // children of an ended context start ended
}

TEST(Ctx, DeadlineFiresWithoutPolling) {
    Ctx c = Ctx::background().with_timeout(50ms);
    std::atomic<bool> fired{false};
    CtxCallback cb(c, [&] { fired = true; });
    EXPECT_TRUE(c.wait_for(5s));
    EXPECT_EQ(c.err(), "context deadline exceeded");
    // Callbacks run on the firing thread right after waiters are woken.
    for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fired);
    // A child cannot outlive its parent's deadline.
    Ctx p = Ctx::background().with_timeout(50ms);
    Ctx ch = p.with_timeout(1h);
    Clock::time_point d;
    ASSERT_TRUE(ch.deadline(&d));
    EXPECT_LT(d, Clock::now() + 1s);
}

// Deadlines set on many threads at once, far ones and near ones, each ended early or left
// to fire: every one that is left fires and none that was ended does.
TEST(Ctx, DeadlinesFromManyThreadsFireOnTimeAndOnlyThoseLeftRunning) {
    constexpr int kThreads = 8, kEach = 100;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<Ctx> far, ended;
            for (int i = 0; i < kEach; ++i) {
                far.push_back(Ctx::background().with_timeout(1h));
                Ctx e = Ctx::background().with_timeout(20ms);
                e.cancel();
                ended.push_back(e);
            }
            Ctx near = Ctx::background().with_timeout(std::chrono::milliseconds(30 + t));
            if (!near.wait_for(5s) || near.err() != Ctx::kDeadlineExceeded) ++wrong;
            for (auto& f : far)
                if (f.done()) ++wrong;
            for (auto& e : ended)
                if (e.err() != Ctx::kCanceled) ++wrong;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Ctx, WaitUntilPredReturnsOnlyWhileThePredicateHolds) {
    // A resource handed out one holder at a time, the way the database connection is.
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
    std::atomic<int> holders{0}, overlaps{0};
    Ctx ctx = Ctx::background().with_cancel();
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                {
                    std::unique_lock lock(mu);
                    ASSERT_TRUE(ctx.wait_until_pred(cv, lock, [&] { return !busy; }));
                    if (busy) ++overlaps;  // handed out while someone else holds it
                    busy = true;
                }
                if (++holders > 1) ++overlaps;
                std::this_thread::yield();  // hold it a moment, so others queue up waiting
                --holders;
                {
                    std::lock_guard lock(mu);
                    busy = false;
                }
                cv.notify_all();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(Ctx, WaitUntilPredWakesOnCancelAndOnCondition) {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    Ctx c = Ctx::background().with_cancel();
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        c.cancel();
    });
    {
        std::unique_lock lock(mu);
        EXPECT_FALSE(c.wait_until_pred(cv, lock, [&] { return ready; }));
        EXPECT_TRUE(lock.owns_lock());
    }
    t.join();

    Ctx live = Ctx::background().with_cancel();
    std::thread t2([&] {
        std::this_thread::sleep_for(20ms);
        std::lock_guard g(mu);
        ready = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(live.wait_until_pred(cv, lock, [&] { return ready; }));
    }
    t2.join();
}

TEST(Ctx, RemovedCallbackNeverRuns) {
    Ctx c = Ctx::background().with_cancel();
    int runs = 0;
    { CtxCallback cb(c, [&] { ++runs; }); }
    c.cancel();
    EXPECT_EQ(runs, 0);
    // Registering on an ended context runs at once.
    c.on_done([&] { ++runs; });
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kw
