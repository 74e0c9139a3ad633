#include "blocking_calls.h"

#include <QDeadlineTimer>
#include <QTimer>

namespace platform {

detail::Motion *&detail::currentMotion()
{
    thread_local Motion *motion = nullptr;
    return motion;
}

void noteProgress()
{
    if (detail::Motion *motion = detail::currentMotion())
        motion->progress.fetch_add(1, std::memory_order_relaxed);
}

InCall::InCall() : FMotion(detail::currentMotion())
{
    if (FMotion)
        ++FMotion->inCall;
}

InCall::~InCall()
{
    if (FMotion)
        --FMotion->inCall;
}

struct StallEntry {
    std::chrono::steady_clock::time_point since;
    bool givenUp = false;
};

StallWatch::StallWatch(QThreadPool &pool, std::chrono::milliseconds deadline, int maxGivenUp)
    : FPool(pool), FDeadline(deadline), FMaxGivenUp(maxGivenUp)
{
}

StallWatch::Scope::Scope(StallWatch &watch) : FWatch(watch), FEntry(std::make_shared<StallEntry>())
{
    FEntry->since = std::chrono::steady_clock::now();
    std::lock_guard lock(FWatch.FMutex);
    FWatch.FActive.push_back(FEntry);
    if (!FWatch.FCheckScheduled) {
        FWatch.FCheckScheduled = true;
        FWatch.scheduleCheck(FWatch.FDeadline);
    }
}

StallWatch::Scope::~Scope()
{
    std::lock_guard lock(FWatch.FMutex);
    std::erase(FWatch.FActive, FEntry);
    if (FEntry->givenUp) {
        // Back after all: the pool is one thread over its count again, so
        // this one ends once its task does.
        --FWatch.FGivenUp;
        FWatch.FPool.reserveThread();
    }
}

int StallWatch::givenUp() const
{
    std::lock_guard lock(FMutex);
    return FGivenUp;
}

void StallWatch::scheduleCheck(std::chrono::milliseconds after)
{
    // The timer lives on the UI thread, which never waits for a worker.
    postToUi([this, after] { QTimer::singleShot(after, qApp, [this] { check(); }); });
}

void StallWatch::check()
{
    std::lock_guard lock(FMutex);
    const auto now = std::chrono::steady_clock::now();
    auto next = FDeadline;
    bool waiting = false;
    for (const std::shared_ptr<StallEntry> &entry : FActive) {
        if (entry->givenUp)
            continue;
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry->since);
        if (age < FDeadline) {
            next = std::min(next, FDeadline - age);
            waiting = true;
        } else if (FGivenUp < FMaxGivenUp) {
            entry->givenUp = true;
            ++FGivenUp;
            FPool.releaseThread(); // room for one thread more while it is stuck
        }
    }
    FCheckScheduled = waiting;
    if (waiting)
        scheduleCheck(next + std::chrono::milliseconds(1));
}

QThreadPool &newLastingPool(int maxThreads)
{
    auto *pool = new QThreadPool;
    pool->setMaxThreadCount(maxThreads);
    return *pool;
}

QThreadPool &fileSystemThreads()
{
    // A choice lists on up to four; room for the next choice beside it.
    static QThreadPool &pool = newLastingPool(8);
    return pool;
}

StallWatch &fileSystemWatch()
{
    // A listing of a large folder on a slow share takes seconds; one taking
    // longer only costs a thread more for a while.
    static StallWatch *watch = new StallWatch(fileSystemThreads(), std::chrono::seconds(2), 32);
    return *watch;
}

bool waitForPools(const std::vector<QThreadPool *> &pools, std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    for (QThreadPool *pool : pools)
        if (!pool->waitForDone(int(qMax<qint64>(0, deadline.remainingTime()))))
            return false;
    return true;
}

} // namespace platform
