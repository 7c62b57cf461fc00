#pragma once

#include <pthread.h>

#include <system_error>

namespace tavrin::text {

// A reader-writer lock under which a waiting writer goes before the readers
// that come after it. std::shared_mutex on glibc lets new readers in for as
// long as any reader holds the lock, so under a steady stream of searches from
// two or more threads an addition of keywords could wait without end. The
// readers' cost is the same pthread read lock.
//
// Not recursive: a thread that holds it shared must not take it again (a
// writer waiting in between would block both). Meets the SharedMutex
// requirements, for std::shared_lock and std::unique_lock.
//
// Thread-safe by construction; neither copied nor moved.
class WriterFirstMutex {
public:
    WriterFirstMutex() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
#ifdef __GLIBC__
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
        const int error = pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
        if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_rwlock_init");
    }
    ~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }
    WriterFirstMutex(const WriterFirstMutex&) = delete;
    WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

}  // namespace tavrin::text
