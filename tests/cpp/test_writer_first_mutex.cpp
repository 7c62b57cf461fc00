#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "text/writer_first_mutex.h"

namespace {

using tavrin::text::WriterFirstMutex;

// While one reader holds the lock and a writer waits for it, a new reader is
// held back: otherwise readers taking turns could keep the writer out for good.
// Decided by counted attempts, never by how long anything takes.
TEST(WriterFirstMutex, AWaitingWriterGoesBeforeNewReaders) {
    WriterFirstMutex mutex;
    std::shared_lock first_reader(mutex);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::unique_lock guard(mutex);
        written = true;
    });
    bool held_back = false;
    for (long attempt = 0; attempt < 10'000'000 && !held_back; ++attempt) {
        if (mutex.try_lock_shared()) {
            mutex.unlock_shared();
            std::this_thread::yield();  // the writer has not queued yet
        } else {
            held_back = true;
        }
    }
    EXPECT_TRUE(held_back);
    EXPECT_FALSE(written.load());
    first_reader.unlock();
    writer.join();
    EXPECT_TRUE(written.load());
    std::shared_lock later_reader(mutex);  // free again once the writer is done
    EXPECT_TRUE(later_reader.owns_lock());
}

TEST(WriterFirstMutex, ReadersShareAndAWriterExcludes) {
    WriterFirstMutex mutex;
    {
        std::shared_lock a(mutex);
        EXPECT_TRUE(mutex.try_lock_shared());
        mutex.unlock_shared();
        EXPECT_FALSE(mutex.try_lock());
    }
    std::unique_lock writer(mutex);
    EXPECT_FALSE(mutex.try_lock_shared());
}

}  // namespace
