#include "LoadJob.h"

#include "Logging.h"
#include "ThumbnailCache.h"
#include "decoding.h"
#include "thread_handover.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

const int TLoadJob::kDecoders = qMax(2, decoding::thumbnailHelperCount());

TLoadJob::TLoadJob(TThumbnails *view, TRequest request)
    : FView(view), FRequest(std::move(request)), FDone(size_t(FRequest.Files.size())),
      FPixelBudget(TBitmapList::PixelBudget()), FCompactBound(TBitmapList::CompactBound(FRequest.Files.size()))
{
}

TLoadJob::~TLoadJob() { EndCounting(); }

void TLoadJob::EndCounting()
{
    if (FCounted.exchange(false))
        TThumbnailCache::Instance().LoadEnded();
}

void TLoadJob::Start()
{
    FCounted = true;
    TThumbnailCache::Instance().LoadStarted();
    const int n = int(FRequest.Files.size());
    if (n == 0) {
        std::lock_guard lock(FMutex);
        PostDeliver(); // the one repaint
        return;
    }
    StartHelpers(qMin(kDecoders, n));
}

void TLoadJob::StartHelpers(int count)
{
    {
        std::lock_guard lock(FMutex);
        FHelpers += count;
    }
    for (int h = 0; h < count; ++h)
        platform::startOnPool(TThumbnails::LoadThreads(), [self = shared_from_this()] { self->Help(); });
}

void TLoadJob::Cancel()
{
    EndCounting();
    std::lock_guard lock(FMutex);
    FCancelled = true;
    // Shares of bitmaps the view has just let go of.
    FKeptPixels.clear();
    FToCompact.clear();
    FChanged.notify_all();
}

void TLoadJob::CancelAndWaitForOpenFile()
{
    Cancel();
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [this] { return FInOpenFile == 0; });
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

void TLoadJob::Help()
{
    std::unique_lock lock(FMutex);
    const int n = int(FRequest.Files.size());
    if (!FCancelled) {
        lock.unlock();
        LowerThreadPriority();
        lock.lock();
    }
    // Waits only for the UI thread to take entries, never for another task.
    while (!FCancelled && (FClaimed < n || !FToCompact.empty())) {
        if (!CompactNext(lock) && !DecodeNext(lock))
            FChanged.wait(lock);
    }
    // Under the lock that also guards FToCompact: whoever queues an entry
    // for compacting after this sees no helper left and starts one.
    --FHelpers;
    // The last task of a load that decodes nothing more: its decoder
    // helpers end, and fresh ones wait for the next folder.
    if (FHelpers == 0 && (FCancelled || FClaimed >= n) && !std::exchange(FTenancyEnded, true)) {
        lock.unlock();
        decoding::endTenancy(FRequest.Tenancy);
    }
}

void TLoadJob::PostDeliver()
{
    // With FMutex held.
    if (FDeliveryPosted || FCancelled)
        return;
    FDeliveryPosted = true;
    platform::postToUi([self = shared_from_this()] { self->Deliver(); });
}

void TLoadJob::Deliver()
{
    // Entries ready in a row are taken in slices of a few milliseconds, so
    // that input and paints come in between.
    constexpr qint64 kSliceNs = 4'000'000;
    QElapsedTimer clock;
    clock.start();
    const int n = int(FRequest.Files.size());
    for (int delivered = 0;; ++delivered) {
        TDecoded done;
        int k = 0;
        {
            std::lock_guard lock(FMutex);
            if (FCancelled)
                return;
            if (n > 0) {
                k = FDue;
                if (k >= n || !FDone[size_t(k)]) {
                    // While entries keep coming, the next look is after a
                    // short pause rather than at each one: every pass of the
                    // event loop paints what changed, the progress bar at
                    // least, which costs more than a small file's decode.
                    // The last entry is handed over at once (DecodeNext).
                    if (delivered > 0 && k < n)
                        QTimer::singleShot(kDeliveryPauseMs, qApp, [self = shared_from_this()] { self->Deliver(); });
                    else
                        FDeliveryPosted = false;
                    return;
                }
                done = std::move(*FDone[size_t(k)]);
                FDone[size_t(k)].reset();
                FWaitingBytes -= done.Pair.Key.sizeInBytes() + done.Compact.Bytes();
                FDue = k + 1;
                FChanged.notify_all();
            }
        }
        if (n == 0) {
            FView->Repaint();
            FFinished = !IsCancelled();
            EndCounting();
            return;
        }
        QImage pixels = done.Pair.Key; // a share, no copy
        const std::optional<TThumbnails::TPlace> place =
            FView->AppendEntry(FRequest.Generation, std::move(done.Pair), std::move(done.Compact), k + 1);
        // The host's event may have started over or ended the view.
        if (IsCancelled())
            return;
        if (place && !pixels.isNull()) {
            // Remembered, so that it can be given a compact form should the
            // load go over the budget; its compact form, posted by a
            // decoding task, reaches the view after the entry.
            std::lock_guard lock(FMutex);
            FKeptPixels.push_back({place->Index, place->ListGeneration, std::move(pixels)});
            if (FCompacting)
                CompactWhatDoesNotFit();
        }
        if ((k + 1) % 5 == 0) {
            FView->Repaint();
            if (IsCancelled())
                return;
        }
        if (k + 1 == n) {
            {
                // A load that stayed within the budget needs its shares no
                // more; one that did not, once nothing is left to compact.
                std::lock_guard lock(FMutex);
                if (!FCompacting)
                    FKeptPixels.clear();
                else
                    CompactWhatDoesNotFit();
            }
            FView->Repaint();
            FFinished = !IsCancelled();
            EndCounting();
            return;
        }
        if (clock.nsecsElapsed() > kSliceNs) {
            platform::postToUi([self = shared_from_this()] { self->Deliver(); });
            return;
        }
    }
}

bool TLoadJob::CompactNext(std::unique_lock<std::mutex> &lock)
{
    // Before decoding more: it lets go of pixels the view holds.
    if (FCancelled || FToCompact.empty())
        return false;
    TKept kept = std::move(FToCompact.front());
    FToCompact.pop_front();
    const bool far = FFarForms;
    lock.unlock();
    TCompactBitmap compact = TThumbnailCache::Instance().Compact(kept.Pixels, FCompactBound, far);
    const qint64 pixelBytes = kept.Pixels.sizeInBytes();
    kept.Pixels = QImage();
    lock.lock();
    --FCompactPending;
    if (compact.IsNull()) {
        FPixelBytes += pixelBytes; // stays as pixels
    } else {
        CompactMade(compact);
        lock.unlock();
        platform::postToUi([self = shared_from_this(), kept = std::move(kept), compact = std::move(compact)]() mutable {
            if (!self->IsCancelled())
                self->FView->AttachCompact(self->FRequest.Generation, kept.ListGeneration, kept.Index,
                                           std::move(compact));
        });
        lock.lock();
    }
    CompactWhatDoesNotFit();
    return true;
}

void TLoadJob::CompactMade(const TCompactBitmap &compact)
{
    // With FMutex held.
    FCompactBytes += compact.Bytes();
    ++FCompactCount;
    if (FCompactCount == kFarProbe && FCompactBytes / FCompactCount * FRequest.Files.size() > FPixelBudget)
        FFarForms = true;
}

void TLoadJob::CompactWhatDoesNotFit()
{
    // With FMutex held, once compacting. Every entry not yet decoded, and
    // every one queued, is counted at the mean compact size seen so far.
    if (FCancelled)
        return;
    const qint64 n = FRequest.Files.size();
    if (FCompactCount == 0) {
        if (FDue == n && FCompactPending == 0)
            FKeptPixels.clear(); // nothing could be compacted
        return;
    }
    const qint64 mean = FCompactBytes / FCompactCount;
    // A folder making far forms was found to outweigh the budget at full
    // quality, and is held all compact. Its far forms weigh less: judged by
    // them, its last pixels would stay or go by how far delivery lagged.
    const qint64 limit = FFarForms ? 0 : qMax(FPixelBudget, mean * n);
    const auto projected = [&] {
        return FPixelBytes + FCompactBytes + (n - FDecoded + FCompactPending) * mean;
    };
    bool queued = false;
    while (!FKeptPixels.empty() && projected() > limit) {
        FPixelBytes -= FKeptPixels.back().Pixels.sizeInBytes();
        ++FCompactPending;
        FToCompact.push_back(std::move(FKeptPixels.back()));
        FKeptPixels.pop_back();
        queued = true;
    }
    if (queued) {
        FChanged.notify_all();
        if (FHelpers == 0) {
            ++FHelpers;
            platform::startOnPool(TThumbnails::LoadThreads(), [self = shared_from_this()] { self->Help(); });
        }
    } else if (FDue == n && FCompactPending == 0) {
        FKeptPixels.clear(); // every entry decided and in the view
    }
}

bool TLoadJob::DecodeNext(std::unique_lock<std::mutex> &lock)
{
    // The entry due next is always taken, so one slow file never stops the
    // others; beyond it, decoding runs ahead as far as memory allows.
    const int n = int(FRequest.Files.size());
    if (FCancelled || FClaimed >= n || (FClaimed > FDue && FWaitingBytes >= kWaitingBudget))
        return false;
    // Small files are taken a few at a time, to share a trip to a helper;
    // a descendant's OpenFile is called for one file at a time.
    const int first = FClaimed;
    const int count = FRequest.Override ? 1 : qMin(FRun, n - first);
    FClaimed += count;
    ++FInOpenFile;
    lock.unlock();
    std::vector<TThumbnailPair> pairs;
    qint64 largest = 0;
    try {
        // A cancelled load does not wait for its decodes.
        const decoding::CancelScope scope(FCancelled, FRequest.Tenancy);
        if (FRequest.Override)
            pairs.push_back(FRequest.Override(FView, FRequest.Files[first]));
        else
            pairs = TThumbnails::OpenFilesSized(FRequest.Files.mid(first, count), FRequest.Size, FRequest.PixelRatio,
                                                &largest);
    } catch (...) {
        pairs.clear();
    }
    pairs.resize(size_t(count));
    lock.lock();
    --FInOpenFile;
    FChanged.notify_all(); // CancelAndWaitForOpenFile waits for no more than this
    if (!FRequest.Override)
        FRun = largest <= kSmallFile ? kRun : 1;
    for (int k = 0; k < count; ++k)
        Decoded(first + k, std::move(pairs[size_t(k)]), lock);
    return true;
}

void TLoadJob::Decoded(int i, TThumbnailPair pair, std::unique_lock<std::mutex> &lock)
{
    // With FMutex held through `lock`, which compacting lets go of meanwhile.
    const int n = int(FRequest.Files.size());
    TDecoded done{std::move(pair), {}};
    const qint64 bytes = done.Pair.Key.sizeInBytes();
    if (bytes > 0 && !FCompacting && FPixelBytes + bytes > FPixelBudget)
        FCompacting = true;
    if (bytes > 0 && FCompacting && !FCancelled) {
        const bool far = FFarForms;
        lock.unlock();
        done.Compact = TThumbnailCache::Instance().Compact(done.Pair.Key, FCompactBound, far);
        if (!done.Compact.IsNull())
            done.Pair.Key = QImage();
        lock.lock();
        if (done.Compact.IsNull())
            FPixelBytes += bytes;
        else
            CompactMade(done.Compact);
    } else {
        FPixelBytes += bytes;
    }
    FWaitingBytes += done.Pair.Key.sizeInBytes() + done.Compact.Bytes();
    FDone[size_t(i)] = std::move(done);
    if (++FDecoded == n && !FCancelled) {
        // The load's end waits for no pause.
        FDeliveryPosted = true;
        platform::postToUi([self = shared_from_this()] { self->Deliver(); });
    } else if (i == FDue) {
        PostDeliver();
    }
    if (FCompacting)
        CompactWhatDoesNotFit();
    FChanged.notify_all();
}
