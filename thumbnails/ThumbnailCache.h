#pragma once
// Thumbnails decoded in this session, kept in memory for the next time their
// file is shown: going back to a folder, or to a size chosen before, then
// costs no decode. The program writes nothing to disk, so nothing outlives
// the process.
//
// An entry is found by what identifies the file's contents without reading
// it (platform::FileIdentity) and by the box and size it was made for; a
// file written, replaced, renamed over or touched since has another key and
// is decoded afresh. One cache serves every view; any thread may call it.
//
// Memory: what the cache alone holds stays within Budget(), least recently
// shown first out. While a view shows an entry the two share its pixels
// (QImage is implicitly shared), which costs the cache nothing: such pixels
// do not count, so a folder shown now is kept whole and costs no more than
// the view. Beyond PixelBudget() of pixels, shared or not, the oldest
// entries are kept compact (TCompactBitmap): the view's own compact forms
// are shared rather than encoded twice, the rest are encoded by a thread of
// the lowest priority, out of a load's way.
#include "CompactBitmap.h"
#include "file_identity.h"
#include "picture.h"

#include <QImage>
#include <QString>

#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

class TThumbnailCache {
public:
    struct TKey {
        platform::FileIdentity File;
        int Box = 0;  // device pixels
        int Size = 0; // logical units: with Box, the pixel ratio
        // The decoder falls back on the name's format when the contents
        // show none, so a hard link under another extension is another key.
        decoding::PictureFormat NameFormat = decoding::PictureFormat::None;

        bool operator==(const TKey &o) const
        {
            return File.sameContents(o.File) && Box == o.Box && Size == o.Size && NameFormat == o.NameFormat;
        }
    };

    static TThumbnailCache &Instance();

    // The key of `path` for a thumbnail fitted into `box` device pixels and
    // shown at `size`, from a stat made now; empty when the stat fails.
    static std::optional<TKey> KeyFor(const QString &path, int box, int size);

    // The thumbnail kept under `key`, or a null image; it becomes the most
    // recently shown. A compact entry is decoded on the calling thread.
    QImage Find(const TKey &key);
    // Keeps `bmp`, decoded from `path` after `before` was taken, when a new
    // stat shows the file unchanged since and its identity settled: a file
    // changed during the decode is never kept.
    void Insert(const TKey &before, const QString &path, const QImage &bmp);
    // The compact form of `bmp`, in at most maxBytes (0: no bound). When
    // these very pixels are kept, the kept form is handed out if it fits
    // (encoded once, shared), or the new one is kept with them if it is at
    // full quality. The cache keeps no form below full quality, as what it
    // finds is always as good as a decode: pixels made into one are let go,
    // as the view's folder is too large for the cache anyway. Any thread.
    // `far`: a form made by TCompactBitmap::EncodeFar, unless one is kept.
    TCompactBitmap Compact(const QImage &bmp, qint64 maxBytes = 0, bool far = false);

    void Clear();

    // Loads running: while any does, the idle thread leaves the pixels for
    // later, so that it takes nothing from the load. What a view lets go of
    // meanwhile may wait for it beyond the budget, up to twice the budget.
    void LoadStarted();
    void LoadEnded();

    struct TStats {
        qint64 Entries = 0;
        qint64 PixelBytes = 0;   // pixels the cache holds (shared or not)
        qint64 CompactBytes = 0; // compact forms it holds (shared or not)
        qint64 AloneBytes = 0;   // what no view shares: pixels, and every compact form
        qint64 Hits = 0;
        qint64 Misses = 0;
        qint64 Encodes = 0; // compact forms made, by Compact or the idle thread
    };
    TStats Stats() const;

    // What all entries may take together, and what of it as pixels before
    // the oldest are made compact.
    static qint64 Budget();
    static qint64 PixelBudget();
    // For tests: other budgets; 0 restores the defaults.
    static void SetBudgetsForTesting(qint64 total, qint64 pixels);
    // For tests: waits until the idle thread has nothing left to compact.
    void WaitForCompaction();
    // At exit, before the application and the statics go: ends the idle
    // thread (it waits for no file, only for an encode in progress) and
    // starts it no more.
    void StopIdleWork();

private:
    struct THash {
        size_t operator()(const TKey &k) const;
    };
    struct TEntry {
        TKey Key;
        QImage Pixels;
        // The pixels last handed out, which a view may still hold after the
        // cache let go of them: its compact form is found by it.
        qint64 PixelsKey = 0;
        TCompactBitmap Compact;
        quint64 Shown = 0;
    };
    using TIter = std::list<TEntry>::iterator;

    TThumbnailCache() = default;
    void Touch(TIter it);
    void SetPixels(TIter it, QImage pixels);
    void DropPixels(TIter it);
    void SetCompact(TIter it, TCompactBitmap compact);
    void Erase(TIter it);
    void Trim();
    // The oldest entry holding pixels and no compact form, while the pixels
    // are over their budget.
    std::optional<TIter> NextToCompact();
    void CompactInIdleTime();
    // Counts the pixels views share with the cache.
    void MeasureShared();

    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::list<TEntry> FEntries; // most recently shown first
    std::unordered_map<TKey, TIter, THash> FByKey;
    std::unordered_map<qint64, TIter> FByPixels;
    // Entries holding pixels, oldest shown first; and those of them that
    // also have their compact form, the ones whose pixels may go. Kept apart
    // so that trimming does not walk past every entry still waiting for the
    // idle thread on each insert.
    std::map<quint64, TIter> FPixelHolders;
    std::map<quint64, TIter> FDroppable;
    quint64 FClock = 0;
    qint64 FPixelBytes = 0;
    qint64 FCompactBytes = 0;
    // Pixels a view shares, as last counted, plus those handed out since.
    qint64 FSharedBytes = 0;
    qint64 FAddedSinceMeasured = 0;
    qint64 FHits = 0, FMisses = 0, FEncodes = 0;
    bool FCompactorStarted = false;
    bool FStopping = false;
    std::thread FCompactor;
    bool FCompacting = false;
    int FLoads = 0;
};
