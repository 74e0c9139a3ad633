#pragma once
// The view's bitmaps, in list order, each with its logical size beside it:
// the layout pass reads the sizes as one compact array instead of touching
// every image. A size is read when its bitmap is appended and goes with it,
// so it always describes the bitmap at its index, never an earlier one.
//
// A folder whose thumbnails take more than PixelBudget() as pixels keeps
// what does not fit compact, all of it once its compact forms alone would
// outweigh the budget (TCompactBitmap; the load decides): an entry may hold
// pixels, a compact form, or both. Entries near the view keep their pixels; an entry read
// while compact is decoded there and then, and its pixels are let go again
// once it is far from the view and the restored ones exceed a quarter of
// the budget. Everything here runs on the UI thread.
//
// The compact forms together stay within CompactBudget(): a load gives each
// entry its share of it (CompactBound), so a large folder holds its far
// entries below full quality. Such an entry drawn from memory is sharp
// again once the view hands it pixels read afresh from its file (Sharpen).
#include "CompactBitmap.h"

#include <QImage>

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

// The logical size of one entry's bitmap, in whole units; an entry without
// bitmap has none.
struct TBitmapSize {
    float Width = 0, Height = 0;
    bool Present = false;
};

class TBitmapList {
public:
    // A null bitmap stands for a file that gave no thumbnail.
    void push_back(std::unique_ptr<QImage> bmp);
    // An entry that arrives compact; its pixels are made when it is read.
    void push_back(TCompactBitmap compact);
    // The compact form of entry i, which holds pixels: they are let go at
    // once unless the entry is near the view.
    void AttachCompact(size_t i, TCompactBitmap compact);
    void clear();
    size_t size() const { return FEntries.size(); }
    bool empty() const { return FEntries.empty(); }
    // Null for an entry without bitmap. A compact entry is decoded first, on
    // the calling thread; the pointer stays good while the list is not
    // emptied and, for an entry that was compact, until a later read or
    // SetNear lets go of restored pixels. Bitmaps are not changed once
    // appended.
    const QImage *at(size_t i) const;
    const QImage *operator[](size_t i) const { return at(i); }
    // Fresh pixels of the file for entry i, held below full quality: held
    // as the entry's pixels until it is far from the view again. Ignored
    // unless they are of the entry's size.
    void Sharpen(size_t i, QImage pixels);
    // Entry i is drawn at full quality: pixels of the file, or a compact
    // form within kMinPsnrDb of them (true for an entry without bitmap).
    bool IsFullQuality(size_t i) const;
    // Brings the given entries to pixels, as reading each would, but
    // decoding the compact ones on every core.
    void Restore(const std::vector<size_t> &entries) const;
    const std::vector<TBitmapSize> &Sizes() const { return FSizes; }
    // Changes each time the list is emptied: entries are otherwise only
    // appended, so what was worked out from the first n stays right.
    quint64 Generation() const { return FGeneration; }

    // Entry i can be drawn without decoding; IsCompact: it has a compact form.
    bool HasPixels(size_t i) const { return FEntries.at(i).Pixels != nullptr; }
    bool IsCompact(size_t i) const { return !FEntries.at(i).Compact.IsNull(); }
    // Entries [begin, end) are near the view and keep their pixels.
    void SetNear(size_t begin, size_t end);
    size_t NearBegin() const { return FNearBegin; }
    size_t NearEnd() const { return FNearEnd; }

    // Pixels let go of in the middle of the heap, among the compact forms
    // that stay, are not given back to the system by free(). Once enough
    // went, this does it: a walk over the whole heap, so for idle time, not
    // for a paint. Returns whether it walked.
    bool GiveBackFreedMemory();

    // Bytes of pixels held now, of compact forms, and of all bitmaps as pixels.
    qint64 PixelBytes() const { return FPixelBytes; }
    qint64 CompactBytes() const { return FCompactBytes; }
    qint64 FullBytes() const { return FFullBytes; }

    // What a folder's thumbnails may take as pixels before the far ones are
    // kept compact. 256 MB holds about 700 thumbnails at 350 and 8,900 at
    // 100 (4:3), so a folder of that many behaves as it always did; with the
    // decoded entries waiting for their turn (128 MB) and the viewer's own
    // ~100 MB it leaves more than half of a 1 GB bound to the compact forms.
    static qint64 PixelBudget();
    // For tests: a small budget, so that a few hundred small pictures go
    // over it; 0 restores the default.
    static void SetPixelBudgetForTesting(qint64 bytes);
    // What the compact forms of a folder may take together, and the bound
    // on each of `entries` entries that keeps them within it.
    static qint64 CompactBudget();
    static qint64 CompactBound(qint64 entries);
    // For tests: 0 restores the default.
    static void SetCompactBudgetForTesting(qint64 bytes);

private:
    struct TEntry {
        std::unique_ptr<QImage> Pixels;
        TCompactBitmap Compact;
        // The pixels are the file's, not those of a form below full quality.
        bool PixelsFull = true;
    };
    void Trim() const;
    const QImage *Install(size_t i, QImage pixels, bool full) const;
    void DropPixels(TEntry &e) const;

    // Mutable: reading a compact entry brings its pixels back, which changes
    // what is held, never what the entry is.
    mutable std::vector<TEntry> FEntries;
    std::vector<TBitmapSize> FSizes;
    // Entries holding both forms, oldest first: those whose pixels may go.
    mutable std::deque<size_t> FRestored;
    mutable qint64 FRestoredBytes = 0;
    mutable qint64 FPixelBytes = 0;
    qint64 FCompactBytes = 0;
    qint64 FFullBytes = 0;
    mutable qint64 FDroppedSinceTrim = 0;
    size_t FNearBegin = 0, FNearEnd = 0;
    quint64 FGeneration = 1;
};
