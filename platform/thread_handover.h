#pragma once
// Qt hands work from thread to thread (QThreadPool::start, queued calls)
// through its own locks, which ThreadSanitizer cannot see while Qt itself is
// not instrumented. handOver(key) before such a hand-over and takeOver(key)
// as the first step on the receiving thread tell it what Qt's locks
// guarantee. The key is the address of what is handed over (one queued
// call, one task): one key for everything would tie unrelated threads
// together and hide real races between them. They compile to nothing in
// other builds.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {

#if defined(__SANITIZE_THREAD__)
inline void handOver(const void *key) { __tsan_release(const_cast<void *>(key)); }
inline void takeOver(const void *key) { __tsan_acquire(const_cast<void *>(key)); }
#else
inline void handOver(const void *) {}
inline void takeOver(const void *) {}
#endif

} // namespace platform

#include <QCoreApplication>
#include <QRunnable>
#include <QThreadPool>

#include <functional>
#include <utility>

namespace platform {

// A call queued to the UI thread. Qt moves it into its own slot object
// last, so handing over at the end of each move, keyed by where it now is,
// covers everything the sending thread wrote; the call takes over at its
// own address before anything of it is read, in the call and in the
// destructor, which runs on whichever thread drops the last reference (and
// also for a call that never ran).
template <class F>
class QueuedCall {
public:
    explicit QueuedCall(F call) : FCall(std::move(call)) { handOver(this); }
    QueuedCall(QueuedCall &&other) : FCall((takeOver(&other), std::move(other.FCall))) { handOver(this); }
    ~QueuedCall() { takeOver(this); }
    void operator()()
    {
        takeOver(this);
        FCall();
        handOver(this); // the sending thread may drop Qt's last reference to it
    }

private:
    F FCall;
};

// Runs `call` on the UI thread; whatever it touches, it checks first that it
// is still wanted. The application outlives every sender: the program
// destroys it only once every pool is idle (waitForPools), and otherwise
// ends without destroying anything, so a thread stuck in the kernel that
// comes back late finds nothing gone.
template <class F>
void postToUi(F call)
{
    QMetaObject::invokeMethod(qApp, QueuedCall<F>(std::move(call)), Qt::QueuedConnection);
}

// Queues `task` on `pool`, handed over the same way, keyed by the task.
inline void startOnPool(QThreadPool &pool, std::function<void()> task)
{
    class Task : public QRunnable {
    public:
        explicit Task(std::function<void()> task) : FTask(std::move(task)) {}
        ~Task() override { takeOver(this); }
        void run() override
        {
            takeOver(this);
            FTask();
        }

    private:
        std::function<void()> FTask;
    };
    auto *runnable = new Task(std::move(task));
    handOver(runnable);
    pool.start(runnable);
}

} // namespace platform
