#include "TessarollUtil/LoggerLock.h"
#include "TessarollUtil/Logger.h"

#include "TessarollUtil/LoggerFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Other programs hold "Global\VZLog" while they write: a line waits for them.
TEST_F(LoggerTest, LineWaitsForTheSharedLogMutex) {
    fs::path ini = writeIni(logFileLine() + "Log Level=5\n");
    ASSERT_EQ(initLog(ini.c_str()), 0);
    SharedLogLockHolder holder;
    ASSERT_TRUE(holder.holds());
    auto writing = std::async(std::launch::async, [] { return logPrint(5, "after the holder"); });
    EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(linesOf(logPath()).size(), 1u);
    holder.release();
    EXPECT_EQ(writing.get(), 0);
    EXPECT_EQ(linesOf(logPath()).size(), 2u);
}

// Threads of one process take turns, a thread may take the lock again while it holds it
// (a line logged while a line is composed), and without the named mutex the lock still
// keeps the threads apart.
TEST(LoggerLock, ThreadsTakeTurnsAndAHolderMayTakeItAgain) {
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "with the named mutex" : "without it");
        LineLock lock(named ? openLogMutexHandle() : nullptr);
        EXPECT_EQ(lock.hasNamed(), named);
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    lock.lock();
                    lock.lock();
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    inside.fetch_sub(1);
                    lock.unlock();
                    lock.unlock();
                }
            });
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(overlaps.load(), 0);
    }
}

// A lock made without the named mutex takes it up once it can be had, and then keeps other
// processes' lines apart too.
TEST(LoggerLock, ANamedMutexAttachedLaterIsUsed) {
    LineLock lock(nullptr);
    lock.attach(openLogMutexHandle());
    ASSERT_TRUE(lock.hasNamed());
    lock.lock();
    std::unique_ptr<SharedLogLockHolder> other;
    auto holding = std::async(std::launch::async, [&other] {
        other = std::make_unique<SharedLogLockHolder>();  // waits while we hold the mutex
        return other->holds();
    });
    EXPECT_EQ(holding.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    lock.unlock();
    EXPECT_TRUE(holding.get());
}

}  // namespace
