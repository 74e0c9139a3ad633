#pragma once
// One load of a TThumbnails: decodes on kDecoders threads, and one more
// thread hands the entries to the UI thread strictly in list order, with a
// waited-for repaint after every fifth entry and at the end. While that one
// waits, decoding goes on.
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "CompactBitmap.h"
#include "Thumbnails.h"

class TLoadJob : public std::enable_shared_from_this<TLoadJob> {
public:
    TLoadJob(TThumbnails *view, QStringList files);

    void Start();
    // Called on the UI thread. From its return on, nothing of this load
    // reaches the view; threads waiting in the repaint hand-over are released.
    void Cancel();
    // Cancel, then wait until no thread is inside OpenFile.
    void CancelAndWaitForOpenFile();
    bool IsCancelled() const { return FCancelled.load(); }
    // True once the final repaint has been handed over.
    bool IsFinished() const { return FFinished.load(); }

private:
    // One decoded entry; once the load is over the pixel budget it comes
    // compact, and Pair.Key is null.
    struct TDecoded {
        TThumbnailPair Pair;
        TCompactBitmap Compact;
    };
    void Run();
    void Help();
    bool Await(int k, TDecoded &done);
    bool DecodeNext(std::unique_lock<std::mutex> &lock);
    bool CompactNext(std::unique_lock<std::mutex> &lock);
    // Entry k went to the view as pixels: remembered, so that it can be
    // given a compact form should the load go over the budget.
    void KeepPixels(int k, QImage bmp);
    bool RepaintAndWait(bool last = false);
    template <class F>
    void PostToUi(F call);

public:
    // Decoding threads: one per decoder helper, and at least two, so that a
    // slow file never holds up the rest.
    static const int kDecoders;

private:
    // What decoded entries waiting for their turn may hold: 128 MB keeps
    // about 350 thumbnails of 350 pixels, so a slow file holds up no decoder
    // for long, while a folder of huge files cannot pile up.
    static constexpr qint64 kWaitingBudget = 128 << 20;

    TThumbnails *const FView; // touched on the UI thread only, while not cancelled
    const QStringList FFiles;
    std::atomic<bool> FCancelled = false;
    std::atomic<bool> FFinished = false;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::optional<TDecoded>> FDone;
    int FClaimed = 0;
    int FDue = 0;
    int FInOpenFile = 0;
    qint64 FWaitingBytes = 0;
    bool FRepainted = false;
    // What the view may hold as pixels (TBitmapList::PixelBudget when the
    // load started), and what this load has given it as pixels so far.
    const qint64 FPixelBudget;
    qint64 FPixelBytes = 0;
    // Once over the budget every later entry is made compact on the
    // decoding thread, and so are those that went as pixels before: the
    // view keeps pixels only near what it shows.
    bool FCompacting = false;
    std::vector<std::pair<int, QImage>> FKeptPixels;
    std::deque<std::pair<int, QImage>> FToCompact;
};
