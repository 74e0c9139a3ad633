#include "ThumbnailCache.h"

#include <QHashFunctions>

#include <atomic>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The view keeps up to TBitmapList::PixelBudget (256 MB) as pixels and the
// rest compact; a folder of 50,000 at 350 peaks near 880 MB, viewer and
// helpers. Entries the view shows cost the cache nothing, so at worst the
// cache adds its whole budget: 128 MB keeps the sum under 1 GB, and holds
// 135 photos at 350 as pixels and about 8,000 compact.
constexpr qint64 kDefaultBudget = qint64(128) << 20;
constexpr qint64 kDefaultPixelBudget = qint64(64) << 20;
std::atomic<qint64> gBudget = kDefaultBudget;
std::atomic<qint64> gPixelBudget = kDefaultPixelBudget;

} // namespace

size_t TThumbnailCache::THash::operator()(const TKey &k) const
{
    return qHashMulti(0, k.File.device, k.File.inode, k.File.size, k.File.modifiedNs, k.File.changedNs, k.Box, k.Size,
                      quint32(k.NameFormat));
}

TThumbnailCache &TThumbnailCache::Instance()
{
    // Never destroyed: its idle thread may be encoding until StopIdleWork.
    static TThumbnailCache *cache = new TThumbnailCache;
    return *cache;
}

qint64 TThumbnailCache::Budget() { return gBudget; }
qint64 TThumbnailCache::PixelBudget() { return gPixelBudget; }

void TThumbnailCache::SetBudgetsForTesting(qint64 total, qint64 pixels)
{
    gBudget = total > 0 ? total : kDefaultBudget;
    gPixelBudget = pixels > 0 ? pixels : kDefaultPixelBudget;
    TThumbnailCache &cache = Instance();
    std::lock_guard lock(cache.FMutex);
    cache.Trim();
}

std::optional<TThumbnailCache::TKey> TThumbnailCache::KeyFor(const QString &path, int box, int size)
{
    std::optional<platform::FileIdentity> file = platform::fileIdentity(path);
    if (!file)
        return std::nullopt;
    return TKey{*file, box, size, decoding::formatFromName(path)};
}

QImage TThumbnailCache::Find(const TKey &key)
{
    std::unique_lock lock(FMutex);
    auto found = FByKey.find(key);
    if (found == FByKey.end()) {
        ++FMisses;
        return {};
    }
    TIter it = found->second;
    Touch(it);
    if (!it->Pixels.isNull()) {
        ++FHits;
        return it->Pixels;
    }
    const TCompactBitmap compact = it->Compact; // a share
    lock.unlock();
    QImage pixels = compact.Decode();
    lock.lock();
    found = FByKey.find(key);
    if (pixels.isNull()) {
        if (found != FByKey.end())
            Erase(found->second); // damaged in memory: decoded afresh
        ++FMisses;
        return {};
    }
    ++FHits;
    if (found != FByKey.end()) {
        // Pixels once more, so that the view compacting them finds their form.
        it = found->second;
        if (it->Pixels.isNull())
            SetPixels(it, pixels);
        else
            pixels = it->Pixels;
        Trim();
    }
    return pixels;
}

void TThumbnailCache::Insert(const TKey &before, const QString &path, const QImage &bmp)
{
    if (bmp.isNull() || !before.File.settled)
        return;
    if (bmp.sizeInBytes() > Budget())
        return;
    const std::optional<platform::FileIdentity> after = platform::fileIdentity(path);
    if (!after || !after->sameContents(before.File))
        return;
    std::lock_guard lock(FMutex);
    if (auto found = FByKey.find(before); found != FByKey.end())
        Erase(found->second); // two loads of one file at once: the later stays
    FEntries.push_front(TEntry{before, {}, 0, {}, 0});
    const TIter it = FEntries.begin();
    FByKey.emplace(before, it);
    it->Shown = ++FClock;
    SetPixels(it, bmp);
    Trim();
}

TCompactBitmap TThumbnailCache::Compact(const QImage &bmp, qint64 maxBytes, bool far)
{
    const qint64 pixelsKey = bmp.cacheKey();
    const auto fits = [&](const TCompactBitmap &c) { return maxBytes <= 0 || c.Bytes() <= maxBytes; };
    {
        std::lock_guard lock(FMutex);
        const auto found = FByPixels.find(pixelsKey);
        if (found != FByPixels.end() && !found->second->Compact.IsNull() && fits(found->second->Compact))
            return found->second->Compact;
        ++FEncodes;
    }
    TCompactBitmap compact = far ? TCompactBitmap::EncodeFar(bmp, maxBytes) : TCompactBitmap::Encode(bmp, maxBytes);
    if (compact.IsNull())
        return compact;
    std::lock_guard lock(FMutex);
    if (!compact.IsFull()) {
        // The view holds a folder too large for full quality, far beyond
        // what the cache could keep: these pixels would only wait for a
        // second encode, taking the room of pixels a view lets go of.
        const auto found = FByPixels.find(pixelsKey);
        if (found != FByPixels.end() && found->second->Compact.IsNull())
            Erase(found->second);
        return compact;
    }
    const auto found = FByPixels.find(pixelsKey);
    if (found != FByPixels.end()) {
        if (!found->second->Compact.IsNull())
            return fits(found->second->Compact) ? found->second->Compact : compact; // the idle thread was quicker
        SetCompact(found->second, compact);
        Trim();
    }
    return compact;
}

void TThumbnailCache::Clear()
{
    std::lock_guard lock(FMutex);
    FEntries.clear();
    FByKey.clear();
    FByPixels.clear();
    FPixelHolders.clear();
    FDroppable.clear();
    FPixelBytes = FCompactBytes = FSharedBytes = 0;
    FHits = FMisses = FEncodes = 0;
    FChanged.notify_all();
}

TThumbnailCache::TStats TThumbnailCache::Stats() const
{
    std::lock_guard lock(FMutex);
    qint64 alone = FCompactBytes;
    for (const auto &[shown, it] : FPixelHolders)
        if (it->Pixels.isDetached())
            alone += it->Pixels.sizeInBytes();
    return {qint64(FEntries.size()), FPixelBytes, FCompactBytes, alone, FHits, FMisses, FEncodes};
}

void TThumbnailCache::WaitForCompaction()
{
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [this] { return !FCompacting && (FStopping || !NextToCompact()); });
}

void TThumbnailCache::StopIdleWork()
{
    {
        std::lock_guard lock(FMutex);
        FStopping = true;
        FChanged.notify_all();
    }
    if (FCompactor.joinable())
        FCompactor.join();
}

void TThumbnailCache::LoadStarted()
{
    std::lock_guard lock(FMutex);
    ++FLoads;
}

void TThumbnailCache::LoadEnded()
{
    std::lock_guard lock(FMutex);
    if (--FLoads == 0)
        FChanged.notify_all();
}

void TThumbnailCache::Touch(TIter it)
{
    FEntries.splice(FEntries.begin(), FEntries, it);
    if (!it->Pixels.isNull()) {
        FPixelHolders.erase(it->Shown);
        const bool droppable = FDroppable.erase(it->Shown) > 0;
        it->Shown = ++FClock;
        FPixelHolders.emplace(it->Shown, it);
        if (droppable)
            FDroppable.emplace(it->Shown, it);
    } else {
        it->Shown = ++FClock;
    }
}

void TThumbnailCache::SetPixels(TIter it, QImage pixels)
{
    if (it->PixelsKey != 0)
        FByPixels.erase(it->PixelsKey);
    it->PixelsKey = pixels.cacheKey();
    FByPixels[it->PixelsKey] = it;
    FPixelBytes += pixels.sizeInBytes();
    FAddedSinceMeasured += pixels.sizeInBytes();
    if (!pixels.isDetached())
        FSharedBytes += pixels.sizeInBytes(); // the caller hands the same pixels on
    it->Pixels = std::move(pixels);
    FPixelHolders.emplace(it->Shown, it);
    if (!it->Compact.IsNull())
        FDroppable.emplace(it->Shown, it);
}

void TThumbnailCache::DropPixels(TIter it)
{
    // The pixels' key stays: a view may still hold them, and find their
    // compact form by it.
    const qint64 bytes = it->Pixels.sizeInBytes();
    FPixelBytes -= bytes;
    if (!it->Pixels.isDetached())
        FSharedBytes = qMax<qint64>(0, FSharedBytes - bytes);
    it->Pixels = QImage();
    FPixelHolders.erase(it->Shown);
    FDroppable.erase(it->Shown);
}

void TThumbnailCache::SetCompact(TIter it, TCompactBitmap compact)
{
    FCompactBytes += compact.Bytes();
    FAddedSinceMeasured += compact.Bytes();
    it->Compact = std::move(compact);
    if (!it->Pixels.isNull())
        FDroppable.emplace(it->Shown, it);
}

void TThumbnailCache::Erase(TIter it)
{
    if (!it->Pixels.isNull())
        DropPixels(it);
    FCompactBytes -= it->Compact.Bytes();
    if (it->PixelsKey != 0)
        FByPixels.erase(it->PixelsKey);
    FByKey.erase(it->Key);
    FEntries.erase(it);
}

void TThumbnailCache::Trim()
{
    // First the pixels of entries that have their compact form, oldest
    // first; the idle thread makes the others' forms.
    const qint64 pixelBudget = PixelBudget();
    while (FPixelBytes > pixelBudget && !FDroppable.empty())
        DropPixels(FDroppable.begin()->second);
    // Then whole entries, least recently shown first, while what the cache
    // alone holds is over the budget. Pixels over their budget are on their
    // way to compact forms: the idle thread makes them once no load runs,
    // and they wait for it up to twice the budget (256 MB, what a view
    // holds as pixels) rather than go. Only pixels the cache alone holds
    // wait at the budget's expense: shared ones cost it nothing already,
    // and counted again they would let the forms outgrow the budget.
    const qint64 budget = Budget();
    const auto waiting = [&] { return qBound<qint64>(0, FPixelBytes - pixelBudget, 2 * budget); };
    const auto over = [&] {
        const qint64 alonePixels = qMax<qint64>(0, FPixelBytes - FSharedBytes);
        return alonePixels - qMin(alonePixels, waiting()) + FCompactBytes > budget;
    };
    // Shares go as views let go of them: they are counted afresh after every
    // 32nd of what the cache holds is added, and before any entry goes. A
    // count walks every entry holding pixels, thousands while a view shows
    // a large folder, so none is made while all the cache holds would fit
    // even with every share gone (a load of small pictures, all shared or
    // waiting).
    const qint64 held = FPixelBytes + FCompactBytes;
    if (held - waiting() > budget && (FAddedSinceMeasured > held / 32 || over()))
        MeasureShared();
    while (!FEntries.empty() && over())
        Erase(std::prev(FEntries.end()));
    if (FPixelBytes > pixelBudget) {
        if (!FCompactorStarted && !FStopping) {
            FCompactorStarted = true;
            FCompactor = std::thread([this] { CompactInIdleTime(); });
        }
        FChanged.notify_all();
    }
}

void TThumbnailCache::MeasureShared()
{
    // Compact forms count as the cache's own: a view shares only those of
    // the folder it shows, and they are small.
    FAddedSinceMeasured = 0;
    FSharedBytes = 0;
    for (const auto &[shown, it] : FPixelHolders)
        if (!it->Pixels.isDetached())
            FSharedBytes += it->Pixels.sizeInBytes();
}

std::optional<TThumbnailCache::TIter> TThumbnailCache::NextToCompact()
{
    if (FLoads > 0 || FPixelBytes <= PixelBudget())
        return std::nullopt;
    for (const auto &[shown, it] : FPixelHolders)
        if (it->Compact.IsNull())
            return it;
    return std::nullopt;
}

void TThumbnailCache::CompactInIdleTime()
{
    // The lowest priority: a load's threads and helpers go first. (The idle
    // class would starve it on a machine kept busy by other work.)
    ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 19);
    std::unique_lock lock(FMutex);
    for (;;) {
        std::optional<TIter> next;
        FChanged.wait(lock, [&] { return FStopping || (next = NextToCompact()).has_value(); });
        if (FStopping)
            return;
        const TKey key = (*next)->Key;
        const QImage pixels = (*next)->Pixels; // a share
        FCompacting = true;
        ++FEncodes;
        lock.unlock();
        TCompactBitmap compact;
        try {
            compact = TCompactBitmap::Encode(pixels);
        } catch (...) {
        }
        lock.lock();
        FCompacting = false;
        const auto found = FByKey.find(key);
        if (found != FByKey.end() && found->second->Pixels.cacheKey() == pixels.cacheKey()) {
            if (compact.IsNull())
                Erase(found->second); // no compact form: it goes rather than stay over the budget
            else if (found->second->Compact.IsNull())
                SetCompact(found->second, std::move(compact));
            Trim();
        }
        FChanged.notify_all();
    }
}
