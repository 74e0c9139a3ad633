#pragma once
// Calls that may block in the kernel for as long as a share likes: listings,
// stats and opens. The UI thread hands them to a worker and waits a short
// grace at most; a thread stuck in one is given up and replaced, never
// joined.
#include "thread_handover.h"

#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

// Gives up threads of `pool` stuck in one call past `deadline`: the pool may
// start one thread more for each, up to `maxGivenUp` at once, and takes it
// back once the call returns. Never destroyed while the pool lives.
class StallWatch {
public:
    StallWatch(QThreadPool &pool, std::chrono::milliseconds deadline, int maxGivenUp);

    // Around a call that may block, on a thread of the pool.
    class Scope {
    public:
        explicit Scope(StallWatch &watch);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        StallWatch &FWatch;
        std::shared_ptr<struct StallEntry> FEntry;
    };

    // Threads given up and not yet back.
    int givenUp() const;

private:
    // On the UI thread: gives up what is past the deadline, and looks again
    // when the next call in progress reaches it.
    void check();
    void scheduleCheck(std::chrono::milliseconds after);

    QThreadPool &FPool;
    const std::chrono::milliseconds FDeadline;
    const int FMaxGivenUp;
    mutable std::mutex FMutex;
    std::vector<std::shared_ptr<StallEntry>> FActive;
    int FGivenUp = 0;
    bool FCheckScheduled = false;
};

// A pool of up to maxThreads, never destroyed, so that nothing at exit
// waits for one of its threads.
QThreadPool &newLastingPool(int maxThreads);

// The threads the window's listings and file checks run on, and their watch.
QThreadPool &fileSystemThreads();
StallWatch &fileSystemWatch();

namespace detail {
// How the work of one runWithGrace moves, as its threads tell it.
struct Motion {
    std::atomic<quint64> progress = 0;
    std::atomic<int> inCall = 0; // threads inside a call that may block
};
// The work this thread does for, if any.
Motion *&currentMotion();
} // namespace detail

// Says, on a worker of runWithGrace, that the work is moving (an entry
// read): the UI thread waits on while it does. Does nothing elsewhere.
void noteProgress();

// Around a call that may block on a share, on a worker of runWithGrace:
// time the work spends elsewhere (computing, or waiting for a core on a
// busy machine) never makes the UI thread give up on it.
class InCall {
public:
    InCall();
    ~InCall();
    InCall(const InCall &) = delete;
    InCall &operator=(const InCall &) = delete;

private:
    detail::Motion *const FMotion;
};

// What runWithGrace hands a piece of work: put() passes a result on, in order.
template <class Piece>
class GraceWork {
public:
    bool wanted() const { return !FState->wanted.expired(); }
    void put(Piece piece) const
    {
        noteProgress();
        std::unique_lock lock(FState->mutex);
        if (!FState->late) {
            FState->pieces.push_back(std::move(piece));
            FState->changed.notify_all();
            return;
        }
        lock.unlock();
        postToUi([state = FState, piece = std::move(piece)]() mutable {
            if (const std::shared_ptr<void> still = state->wanted.lock())
                state->deliver(std::move(piece));
        });
    }

    // Calls each(i) for every i below n, here and on up to `helpers` more
    // threads of the pool at once (a share answers several listings as
    // fast as one), while the work is wanted. Returns once all are done;
    // it waits only for helpers already calling, never for one still queued.
    void forEach(size_t n, int helpers, std::function<void(size_t)> each)
    {
        struct Shared {
            std::mutex mutex;
            std::condition_variable idle;
            size_t next = 0;
            int busy = 0;
        };
        auto shared = std::make_shared<Shared>();
        const auto take = [shared, n, each, handle = *this] {
            for (;;) {
                size_t i = 0;
                {
                    std::lock_guard lock(shared->mutex);
                    if (shared->next >= n || !handle.wanted())
                        return;
                    i = shared->next++;
                    ++shared->busy;
                }
                each(i);
                std::lock_guard lock(shared->mutex);
                --shared->busy;
                shared->idle.notify_all();
            }
        };
        for (int h = 0; h < helpers && size_t(h + 1) < n; ++h)
            startOnPool(fileSystemThreads(), [take, motion = &FState->motion, keep = FState] {
                const StallWatch::Scope stall(fileSystemWatch());
                detail::currentMotion() = motion;
                take();
                detail::currentMotion() = nullptr;
            });
        take();
        std::unique_lock lock(shared->mutex);
        shared->idle.wait(lock, [&] { return shared->busy == 0; });
    }

    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Piece> pieces;
        detail::Motion motion;
        bool finished = false;
        bool late = false;
        std::weak_ptr<void> wanted;
        std::function<void(Piece)> deliver; // on the UI thread
    };
    explicit GraceWork(std::shared_ptr<State> state) : FState(std::move(state)) {}

private:
    std::shared_ptr<State> FState;
};

template <class Piece>
struct GraceResult {
    std::vector<Piece> pieces; // those put within the grace
    bool finished = false;     // the work had ended by then
};

// How long the UI thread waits for work on the file system: on while it
// moves, as a local disk does, up to `most` in all; it stops once the work
// has been stuck in a call for `stall` without moving, as on a slow or
// hung share.
struct Grace {
    std::chrono::milliseconds stall;
    std::chrono::milliseconds most;
};

// On the UI thread: runs `work` on fileSystemThreads() and waits for it to
// end, within `grace`. Pieces put after that reach `late` on the UI
// thread, one call each, while `wanted` lives; the work may stop early once
// it no longer does.
template <class Piece>
GraceResult<Piece> runWithGrace(std::function<void(GraceWork<Piece> &)> work, Grace grace,
                                std::weak_ptr<void> wanted, std::function<void(Piece)> late)
{
    using State = typename GraceWork<Piece>::State;
    auto state = std::make_shared<State>();
    state->wanted = std::move(wanted);
    state->deliver = std::move(late);
    // Queued behind threads stuck on a share, the work may not start soon.
    const bool queued = fileSystemThreads().activeThreadCount() >= fileSystemThreads().maxThreadCount();
    startOnPool(fileSystemThreads(), [state, work = std::move(work)] {
        {
            const StallWatch::Scope stall(fileSystemWatch());
            detail::currentMotion() = &state->motion;
            noteProgress(); // started
            GraceWork<Piece> handle(state);
            try {
                work(handle);
            } catch (...) {
            }
            detail::currentMotion() = nullptr;
        }
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->changed.notify_all();
    });
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto movedAt = start;
    quint64 seen = 0;
    std::unique_lock lock(state->mutex);
    while (!state->changed.wait_for(lock, std::chrono::milliseconds(2), [&] { return state->finished; })) {
        const auto now = Clock::now();
        const quint64 progress = state->motion.progress.load(std::memory_order_relaxed);
        const bool waitingForCall = progress == 0 ? queued : state->motion.inCall.load() > 0;
        if (progress != seen || !waitingForCall)
            movedAt = now;
        seen = progress;
        if (now - movedAt >= grace.stall || now - start >= grace.most)
            break;
    }
    state->late = !state->finished;
    return {std::exchange(state->pieces, {}), state->finished};
}

// Waits up to `timeout` in all for every pool to have nothing running or
// queued; false when something still runs (stuck in the kernel, say).
bool waitForPools(const std::vector<QThreadPool *> &pools, std::chrono::milliseconds timeout);

} // namespace platform
