#include "LoadJob.h"

#include "Logging.h"
#include "ThumbnailCache.h"
#include "decoding.h"
#include "thread_handover.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A call queued to the UI thread. Qt moves it into its own slot object
// last, so handing over at the end of each move covers everything the
// loading thread wrote; taking over comes before anything of the call is
// read, in the call and in the destructor, which runs on whichever thread
// drops the last reference (and also for a call that never ran).
template <class F>
class TQueuedCall {
public:
    explicit TQueuedCall(F call) : FCall(std::move(call)) { platform::handOver(); }
    TQueuedCall(TQueuedCall &&other) : FCall(std::move(other.FCall)) { platform::handOver(); }
    ~TQueuedCall() { platform::takeOver(); }
    void operator()()
    {
        platform::takeOver();
        FCall();
        platform::handOver(); // the loading thread may drop Qt's last reference to it
    }

private:
    F FCall;
};

// A task for the pool, taken over the same way.
class TPoolTask : public QRunnable {
public:
    explicit TPoolTask(std::function<void()> task) : FTask(std::move(task)) {}
    ~TPoolTask() override { platform::takeOver(); }
    void run() override
    {
        platform::takeOver();
        FTask();
    }

private:
    std::function<void()> FTask;
};

void StartOnPool(std::function<void()> task)
{
    auto *runnable = new TPoolTask(std::move(task));
    platform::handOver();
    TThumbnails::LoadThreads().start(runnable);
}

} // namespace

const int TLoadJob::kDecoders = qMax(2, decoding::thumbnailHelperCount());

TLoadJob::TLoadJob(TThumbnails *view, QStringList files)
    : FView(view), FFiles(std::move(files)), FDone(size_t(FFiles.size())), FPixelBudget(TBitmapList::PixelBudget())
{
}

void TLoadJob::Start()
{
    StartOnPool([self = shared_from_this()] { self->Run(); });
}

void TLoadJob::Cancel()
{
    std::lock_guard lock(FMutex);
    FCancelled = true;
    // Shares of bitmaps the view has just let go of.
    FKeptPixels.clear();
    FToCompact.clear();
    FChanged.notify_all();
}

void TLoadJob::CancelAndWaitForOpenFile()
{
    std::unique_lock lock(FMutex);
    FCancelled = true;
    FKeptPixels.clear();
    FToCompact.clear();
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return FInOpenFile == 0; });
}

template <class F>
void TLoadJob::PostToUi(F call)
{
    // qApp outlives every view; a call that arrives after Cancel does nothing.
    QMetaObject::invokeMethod(qApp, TQueuedCall<F>(std::move(call)), Qt::QueuedConnection);
}

namespace {

// Decoding keeps every core busy; a lower priority for the loading threads
// lets the UI thread run at once whenever it has work. The pool's threads
// serve only loads, so they may keep it (an unprivileged thread cannot
// raise it back anyway).
void LowerThreadPriority()
{
    constexpr int kNice = 10;
    const auto tid = id_t(::syscall(SYS_gettid));
    if (::getpriority(PRIO_PROCESS, tid) < kNice)
        ::setpriority(PRIO_PROCESS, tid, kNice);
}

} // namespace

void TLoadJob::Run()
{
    if (IsCancelled())
        return;
    LowerThreadPriority();
    try {
        const int n = int(FFiles.size());
        for (int h = 0; h < qMin(kDecoders, n); ++h)
            StartOnPool([self = shared_from_this()] { self->Help(); });

        for (int k = 0; k < n; ++k) {
            TDecoded done;
            if (!Await(k, done)) {
                qCInfo(lcThumbnails) << "load cancelled after" << k << "of" << n << "files";
                return;
            }
            QImage pixels = done.Pair.Key; // a share, no copy
            PostToUi([self = shared_from_this(), done = std::move(done), k]() mutable {
                if (!self->IsCancelled())
                    self->FView->AppendEntry(std::move(done.Pair), std::move(done.Compact), k + 1);
            });
            if (!pixels.isNull())
                KeepPixels(k, std::move(pixels));
            if ((k + 1) % 5 == 0 && !RepaintAndWait())
                return;
        }
        {
            // Every entry is decided: a load that stayed within the budget
            // needs its shares no more.
            std::lock_guard lock(FMutex);
            if (!FCompacting)
                FKeptPixels.clear();
        }
        RepaintAndWait(true);
    } catch (...) {
        // An error that escapes the load ends it silently; what was appended stays.
        qCInfo(lcThumbnails) << "load ended by an error";
    }
}

void TLoadJob::Help()
{
    LowerThreadPriority();
    std::unique_lock lock(FMutex);
    const int n = int(FFiles.size());
    // Once compacting, entries still to be handed over may yet come back
    // for their compact form.
    while (!FCancelled && (FClaimed < n || !FToCompact.empty() || (FCompacting && FDue < n))) {
        if (!CompactNext(lock) && !DecodeNext(lock))
            FChanged.wait(lock);
    }
}

bool TLoadJob::Await(int k, TDecoded &done)
{
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [&] { return FCancelled || FDone[size_t(k)]; });
    if (FCancelled)
        return false;
    done = std::move(*FDone[size_t(k)]);
    FDone[size_t(k)].reset();
    FWaitingBytes -= done.Pair.Key.sizeInBytes() + done.Compact.Bytes();
    FDue = k + 1;
    FChanged.notify_all();
    return true;
}

void TLoadJob::KeepPixels(int k, QImage bmp)
{
    // After the post of its append, so that its compact form, posted by a
    // decoding thread, reaches the view after the entry.
    std::lock_guard lock(FMutex);
    if (FCancelled)
        return;
    if (FCompacting) {
        FToCompact.emplace_back(k, std::move(bmp));
        FChanged.notify_all();
    } else {
        FKeptPixels.emplace_back(k, std::move(bmp));
    }
}

bool TLoadJob::CompactNext(std::unique_lock<std::mutex> &lock)
{
    // Before decoding more: it lets go of pixels the view holds.
    if (FCancelled || FToCompact.empty())
        return false;
    auto [k, pixels] = std::move(FToCompact.front());
    FToCompact.pop_front();
    lock.unlock();
    TCompactBitmap compact = TThumbnailCache::Instance().Compact(pixels);
    pixels = QImage();
    if (!compact.IsNull())
        PostToUi([self = shared_from_this(), k, compact = std::move(compact)]() mutable {
            if (!self->IsCancelled())
                self->FView->AttachCompact(k, std::move(compact));
        });
    lock.lock();
    return true;
}

bool TLoadJob::DecodeNext(std::unique_lock<std::mutex> &lock)
{
    // The entry due next is always taken, so one slow file never stops the
    // others; beyond it, decoding runs ahead as far as memory allows.
    if (FCancelled || FClaimed >= int(FFiles.size()) || (FClaimed > FDue && FWaitingBytes >= kWaitingBudget))
        return false;
    const int i = FClaimed++;
    ++FInOpenFile;
    lock.unlock();
    TThumbnailPair pair;
    try {
        // A cancelled load does not wait for its decodes.
        const decoding::CancelScope scope(FCancelled);
        pair = FView->OpenFile(FFiles[i]);
    } catch (...) {
        pair = {};
    }
    TDecoded done{std::move(pair), {}};
    lock.lock();
    --FInOpenFile;
    FChanged.notify_all(); // CancelAndWaitForOpenFile waits for no more than this
    const qint64 bytes = done.Pair.Key.sizeInBytes();
    if (bytes > 0 && !FCompacting && FPixelBytes + bytes > FPixelBudget) {
        FCompacting = true;
        for (auto &kept : FKeptPixels)
            FToCompact.push_back(std::move(kept));
        FKeptPixels.clear();
    }
    if (bytes > 0 && FCompacting && !FCancelled) {
        lock.unlock();
        done.Compact = TThumbnailCache::Instance().Compact(done.Pair.Key);
        if (!done.Compact.IsNull())
            done.Pair.Key = QImage();
        lock.lock();
    } else {
        FPixelBytes += bytes;
    }
    FWaitingBytes += done.Pair.Key.sizeInBytes() + done.Compact.Bytes();
    FDone[size_t(i)] = std::move(done);
    FChanged.notify_all();
    return true;
}

bool TLoadJob::RepaintAndWait(bool last)
{
    {
        std::lock_guard lock(FMutex);
        FRepainted = false;
    }
    PostToUi([self = shared_from_this(), last] {
        if (!self->IsCancelled()) {
            self->FView->Repaint();
            self->FFinished = last;
        }
        std::lock_guard lock(self->FMutex);
        self->FRepainted = true;
        self->FChanged.notify_all();
    });
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [this] { return FRepainted || FCancelled; });
    return !FCancelled;
}
