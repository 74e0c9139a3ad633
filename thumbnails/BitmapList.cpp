#include "BitmapList.h"

#include "thread_handover.h"

#include <QThread>
#include <QThreadPool>
#include <QtMath>

#include <atomic>
#include <condition_variable>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr qint64 kDefaultPixelBudget = qint64(256) << 20;
// Pixels let go of in the middle of the heap, among the compact forms that
// stay, are not given back to the system by free(); every so often they are.
constexpr qint64 kTrimEvery = qint64(32) << 20;
std::atomic<qint64> gPixelBudget = kDefaultPixelBudget;
// The rest of 1 GB for viewer and helpers: the viewer itself and its
// helpers (~150 MB), pixels near the view and restored (~100 MB), decoded
// entries waiting (128 MB), the session cache (128 MB). 448 MB keeps 50,000
// at 9 KB each: a 350-px thumbnail of fine detail at half resolution.
constexpr qint64 kDefaultCompactBudget = qint64(448) << 20;
std::atomic<qint64> gCompactBudget = kDefaultCompactBudget;

// Whole units; the epsilon absorbs the rounding of pixels / ratio.
TBitmapSize SizeOf(QSizeF logical)
{
    return {float(qFloor(logical.width() + 1e-6)), float(qFloor(logical.height() + 1e-6)), true};
}

// Threads kept for restoring compact entries in a paint, which must not
// start threads of its own. Never destroyed: nothing at exit waits for it.
QThreadPool &RestoreThreads()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(qMax(1, QThread::idealThreadCount() - 1));
        return p;
    }();
    return *pool;
}

} // namespace

qint64 TBitmapList::PixelBudget() { return gPixelBudget; }

void TBitmapList::SetPixelBudgetForTesting(qint64 bytes) { gPixelBudget = bytes > 0 ? bytes : kDefaultPixelBudget; }

qint64 TBitmapList::CompactBudget() { return gCompactBudget; }

qint64 TBitmapList::CompactBound(qint64 entries)
{
    return qMax(TCompactBitmap::kMinBound, CompactBudget() / qMax<qint64>(1, entries));
}

void TBitmapList::SetCompactBudgetForTesting(qint64 bytes)
{
    gCompactBudget = bytes > 0 ? bytes : kDefaultCompactBudget;
}

void TBitmapList::push_back(std::unique_ptr<QImage> bmp)
{
    TBitmapSize size;
    if (bmp)
        size = SizeOf(bmp->deviceIndependentSize());
    const qint64 bytes = bmp ? bmp->sizeInBytes() : 0;
    FSizes.push_back(size);
    try {
        FEntries.push_back({std::move(bmp), {}});
    } catch (...) {
        FSizes.pop_back(); // both lists keep one length
        throw;
    }
    FPixelBytes += bytes;
    FFullBytes += bytes;
}

void TBitmapList::push_back(TCompactBitmap compact)
{
    if (compact.IsNull()) {
        push_back(std::unique_ptr<QImage>());
        return;
    }
    const qint64 bytes = compact.Bytes();
    const qint64 full = compact.PixelBytes();
    FSizes.push_back(SizeOf(compact.DeviceIndependentSize()));
    try {
        FEntries.push_back({nullptr, std::move(compact)});
    } catch (...) {
        FSizes.pop_back();
        throw;
    }
    FCompactBytes += bytes;
    FFullBytes += full;
}

void TBitmapList::AttachCompact(size_t i, TCompactBitmap compact)
{
    TEntry &e = FEntries.at(i);
    if (compact.IsNull() || !e.Pixels || !e.Compact.IsNull())
        return;
    FCompactBytes += compact.Bytes();
    e.Compact = std::move(compact);
    // Pixels were appended only as the file's.
    e.PixelsFull = true;
    if (i >= FNearBegin && i < FNearEnd) {
        FRestored.push_back(i);
        FRestoredBytes += e.Pixels->sizeInBytes();
        Trim();
    } else {
        DropPixels(e);
    }
}

void TBitmapList::clear()
{
    FEntries.clear();
    FSizes.clear();
    FRestored.clear();
    FRestoredBytes = FPixelBytes = FCompactBytes = FFullBytes = 0;
    FNearBegin = FNearEnd = 0;
    ++FGeneration;
}

const QImage *TBitmapList::at(size_t i) const
{
    TEntry &e = FEntries.at(i);
    if (e.Pixels || e.Compact.IsNull())
        return e.Pixels.get();
    return Install(i, e.Compact.Decode(), e.Compact.IsFull());
}

bool TBitmapList::IsFullQuality(size_t i) const
{
    const TEntry &e = FEntries.at(i);
    if (e.Pixels)
        return e.PixelsFull;
    return e.Compact.IsNull() || e.Compact.IsFull();
}

void TBitmapList::Sharpen(size_t i, QImage pixels)
{
    TEntry &e = FEntries.at(i);
    if (pixels.isNull() || e.Compact.IsNull() || e.Compact.IsFull() || (e.Pixels && e.PixelsFull) ||
        pixels.size() != e.Compact.Size() || pixels.format() != e.Compact.Format() ||
        !qFuzzyCompare(pixels.devicePixelRatio(), e.Compact.Ratio()))
        return;
    if (e.Pixels) {
        // Restored from the smaller form: in the restored list already.
        const qint64 before = e.Pixels->sizeInBytes();
        *e.Pixels = std::move(pixels);
        const qint64 delta = e.Pixels->sizeInBytes() - before;
        FPixelBytes += delta;
        FRestoredBytes += delta;
        e.PixelsFull = true;
        Trim();
        return;
    }
    Install(i, std::move(pixels), true);
}

void TBitmapList::Restore(const std::vector<size_t> &entries) const
{
    std::vector<size_t> wanted;
    for (size_t i : entries)
        if (!FEntries.at(i).Pixels && !FEntries[i].Compact.IsNull())
            wanted.push_back(i);
    // A jump shows a screenful of compact entries at once: decoding them on
    // every core keeps its paint short. Too few are not worth a thread.
    constexpr size_t kPerThread = 8;
    // Asked once: Qt finds it by clearing and reading a large CPU set.
    static const size_t cores = size_t(qMax(1, QThread::idealThreadCount()));
    const size_t threads = qBound<size_t>(1, wanted.size() / kPerThread, cores);
    // The paint decodes too, and takes whatever no pool thread has taken: it
    // waits only for entries already being decoded, never for a thread to
    // start, so a pool that cannot start one costs time, not the program.
    struct TWork {
        std::vector<TCompactBitmap> In;
        std::vector<QImage> Out;
        std::atomic<size_t> Next = 0;
        std::mutex Mutex;
        std::condition_variable AllDone;
        size_t Done = 0;
        void Run()
        {
            size_t finished = 0;
            for (size_t k; (k = Next++) < In.size(); ++finished) {
                try {
                    Out[k] = In[k].Decode();
                } catch (...) {
                    // left null: read again, it gets its own try
                }
            }
            if (finished == 0)
                return;
            std::lock_guard lock(Mutex);
            Done += finished;
            AllDone.notify_all();
        }
    };
    auto work = std::make_shared<TWork>();
    work->In.reserve(wanted.size());
    for (size_t i : wanted)
        work->In.push_back(FEntries[i].Compact); // a share of its bytes
    work->Out.resize(wanted.size());
    for (size_t t = 1; t < threads; ++t)
        platform::startOnPool(RestoreThreads(), [work] { work->Run(); });
    work->Run();
    {
        std::unique_lock lock(work->Mutex);
        work->AllDone.wait(lock, [&] { return work->Done == wanted.size(); });
    }
    std::vector<QImage> &decoded = work->Out;
    for (size_t k = 0; k < wanted.size(); ++k)
        if (!decoded[k].isNull())
            Install(wanted[k], std::move(decoded[k]), FEntries[wanted[k]].Compact.IsFull());
}

const QImage *TBitmapList::Install(size_t i, QImage pixels, bool full) const
{
    TEntry &e = FEntries[i];
    if (pixels.isNull())
        return nullptr; // damaged in memory: drawn as an entry without bitmap
    e.Pixels = std::make_unique<QImage>(std::move(pixels));
    e.PixelsFull = full;
    const qint64 bytes = e.Pixels->sizeInBytes();
    FPixelBytes += bytes;
    FRestoredBytes += bytes;
    FRestored.push_back(i);
    Trim();
    return e.Pixels.get();
}

void TBitmapList::SetNear(size_t begin, size_t end)
{
    FNearBegin = qMin(begin, FEntries.size());
    FNearEnd = qBound(FNearBegin, end, FEntries.size());
    Trim();
}

void TBitmapList::DropPixels(TEntry &e) const
{
    const qint64 bytes = e.Pixels->sizeInBytes();
    FPixelBytes -= bytes;
    e.Pixels.reset();
    FDroppedSinceTrim += bytes;
}

bool TBitmapList::GiveBackFreedMemory()
{
    if (FDroppedSinceTrim < kTrimEvery)
        return false;
    FDroppedSinceTrim = 0;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    return true;
}

void TBitmapList::Trim() const
{
    // Restored pixels beyond a quarter of the budget go, oldest first, but
    // never those near the view (nor the one just read: it is near, or the
    // caller is about to use it, and it is the newest).
    const qint64 limit = PixelBudget() / 4;
    if (FRestoredBytes <= limit)
        return;
    std::deque<size_t> kept;
    while (!FRestored.empty()) {
        const size_t i = FRestored.front();
        FRestored.pop_front();
        TEntry &e = FEntries[i];
        const bool near = i >= FNearBegin && i < FNearEnd;
        if (FRestoredBytes > limit && !near && !FRestored.empty()) {
            FRestoredBytes -= e.Pixels->sizeInBytes();
            DropPixels(e);
        } else {
            kept.push_back(i);
        }
    }
    FRestored.swap(kept);
}
