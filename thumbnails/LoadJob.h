#pragma once
// One load of a TThumbnails. The job owns its request (files, size, pixel
// ratio, generation): it decodes on up to kDecoders tasks of the view's
// pool, and the UI thread takes the decoded entries over strictly in list
// order, appending each, raising OnLoadFile and repainting after every
// fifth and at the end. No task ever waits for another task: one waits only
// for the UI thread to take entries (memory bound) or for work, so any
// number of loads at once share a small pool without deadlock.
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "CompactBitmap.h"
#include "Thumbnails.h"

class TLoadJob : public std::enable_shared_from_this<TLoadJob> {
public:
    // What a load is asked for, fixed when it starts.
    struct TRequest {
        QStringList Files;
        int Size = 100;
        double PixelRatio = 1.0;
        // The view's count of loads when this one started: every result
        // carries it, and the view drops those of any other load.
        quint64 Generation = 0;
        // A descendant's own OpenFile, called on the view; null when the
        // view's is used, which needs nothing of the view but this request.
        TThumbnails::TOpenFileCall Override = nullptr;
        // The decoder helpers' unit of trust: this folder's files, and the
        // reads of them again once shown (decoding::newTenancy).
        quint64 Tenancy = 0;
    };

    TLoadJob(TThumbnails *view, TRequest request);
    ~TLoadJob();

    void Start();
    // Called on the UI thread. From its return on, nothing of this load
    // reaches the view.
    void Cancel();
    // Cancel, then wait until no thread is inside OpenFile.
    void CancelAndWaitForOpenFile();
    bool IsCancelled() const { return FCancelled.load(); }
    // True once the final repaint has been done.
    bool IsFinished() const { return FFinished.load(); }
    bool CallsView() const { return FRequest.Override != nullptr; }
    const TRequest &Request() const { return FRequest; }

    // Decoding tasks: one per decoder helper, and at least two, so that a
    // slow file never holds up the rest.
    static const int kDecoders;

private:
    // One decoded entry; once the load is over the pixel budget it comes
    // compact, and Pair.Key is null.
    struct TDecoded {
        TThumbnailPair Pair;
        TCompactBitmap Compact;
    };
    // An entry the view holds as pixels, by its place there.
    struct TKept {
        size_t Index;
        quint64 ListGeneration;
        QImage Pixels;
    };
    void Help();
    bool DecodeNext(std::unique_lock<std::mutex> &lock);
    // Takes entry i's result in, with FMutex held through `lock`.
    void Decoded(int i, TThumbnailPair pair, std::unique_lock<std::mutex> &lock);
    bool CompactNext(std::unique_lock<std::mutex> &lock);
    void StartHelpers(int count);
    // On the UI thread: appends what is ready, in order.
    void Deliver();
    void PostDeliver();

    // What decoded entries waiting for their turn may hold: 128 MB keeps
    // about 350 thumbnails of 350 pixels, so a slow file holds up no decoder
    // for long, while a folder of huge files cannot pile up.
    static constexpr qint64 kWaitingBudget = 128 << 20;
    // How long the UI thread lets entries gather once it has caught up with
    // a load that is still delivering: about half a frame.
    static constexpr int kDeliveryPauseMs = 8;

    TThumbnails *const FView; // touched on the UI thread only, while not cancelled
    const TRequest FRequest;
    std::atomic<bool> FCancelled = false;
    std::atomic<bool> FFinished = false;
    // Counted among the loads running (TThumbnailCache::LoadStarted).
    std::atomic<bool> FCounted = false;
    void EndCounting();
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::optional<TDecoded>> FDone;
    int FClaimed = 0;
    // How many entries the next claim takes: a few while the files are
    // small (at most kSmallFile bytes), so that they share a trip to a
    // decoder helper; one at a time otherwise, so that no entry waits
    // behind another's long decode.
    int FRun = 1;
    static constexpr int kRun = 4;
    static constexpr qint64 kSmallFile = 128 << 10;
    int FDecoded = 0; // entries done, in any order
    int FDue = 0; // the next entry the UI thread takes
    int FInOpenFile = 0;
    int FHelpers = 0; // tasks of this load queued or running
    bool FTenancyEnded = false;
    bool FDeliveryPosted = false;
    qint64 FWaitingBytes = 0;
    // What the view may hold as pixels (TBitmapList::PixelBudget when the
    // load started), and what this load has given it as pixels so far.
    const qint64 FPixelBudget;
    qint64 FPixelBytes = 0;
    // What each compact form may take: the folder's share of the budget.
    const qint64 FCompactBound;
    // Once over the budget every later entry is made compact on the
    // decoding thread. Entries that went as pixels before stay so while the
    // view's thumbnails, pixels and compact forms, are projected to fit the
    // larger of the pixel budget and the whole folder held compact; beyond
    // that the last of them are made compact too. A folder just over the
    // budget thus compacts only its excess, and a large one all of it, as
    // its compact forms outweigh the pixels any entry could keep (at full
    // quality: one making far forms keeps no pixels at all).
    bool FCompacting = false;
    std::vector<TKept> FKeptPixels;
    std::deque<TKept> FToCompact;
    // Compact forms made so far, and those queued or being made.
    qint64 FCompactBytes = 0;
    int FCompactCount = 0;
    int FCompactPending = 0;
    // A folder whose compact forms at full quality would outweigh the pixel
    // budget is held all compact: every entry pays for its form, so from
    // then on far forms are made in one pass (EncodeFar), as cheap as they
    // come, and entries are brought to full quality when they are seen.
    // Decided after kFarProbe forms, for good.
    bool FFarForms = false;
    static constexpr int kFarProbe = 16;
    void CompactWhatDoesNotFit();
    void CompactMade(const TCompactBitmap &compact);
};
