#pragma once
// A control that shows thumbnails of a list of picture files: the host fills
// Files and calls Execute; the thumbnails are built on the thread pool, in
// list order, and flow into rows as wide as the control.
#include "BitmapList.h"
#include "CaptionList.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

class QPainter;
class QThreadPool;
class TCaptionLabel;
class TLoadJob;

// Sender is the view, cnt the 1-based position in Files of the file just done.
using TPageCountEvent = std::function<void(QObject *Sender, int32_t cnt)>;

// What OpenFile makes of one file: the thumbnail (Key) and the caption (Value).
// Widgets belong to the UI thread, so the caption travels as its text and the
// view makes the label from it there. Either may be empty.
struct TThumbnailPair {
    QImage Key;
    QString Value;
};

struct TRectF {
    float Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
};

class TThumbnails : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int ThumbnailSize READ ThumbnailSize WRITE SetThumbnailSize)
    Q_PROPERTY(bool AutoSize READ AutoSize WRITE SetAutoSize)
    Q_PROPERTY(int InnerMargin READ InnerMargin WRITE SetInnerMargin)
    Q_PROPERTY(float MinHeight READ MinHeight WRITE SetMinHeight)

public:
    explicit TThumbnails(QWidget *AOwner = nullptr);
    ~TThumbnails() override;

    // Asks the current load to stop; from its return on, that load appends
    // nothing and raises no event. Never waits.
    void Cancel();
    void Clear();
    // Starts over: cancels the current load, empties the view and loads Files.
    virtual void Execute();
    // Builds the pair for one file. Runs on a loading thread: it may read
    // ThumbnailSize and nothing else of the view. Several loading threads
    // call it at once, each for its own file, so an override must be safe
    // to run concurrently with itself. The view's own needs nothing of the
    // view but the load's size and pixel ratio, so a load that uses it never
    // touches a view that goes away; an override may use members of its own
    // class while its object lives, which its destructor ensures by calling
    // StopLoading (the view's own destructor waits only for what it owns).
    virtual TThumbnailPair OpenFile(const QString &filename) const;
    // What OpenFile does, for a box of `size` logical units at `ratio`
    // device pixels per unit.
    static TThumbnailPair OpenFileSized(const QString &filename, int size, double ratio);
    // The same for several files in turn: small ones share a trip to a
    // decoder helper. `largest`, if given, is set to the size of the largest
    // file found.
    static std::vector<TThumbnailPair> OpenFilesSized(const QStringList &files, int size, double ratio,
                                                      qint64 *largest = nullptr);
    // An OpenFile resolved for one object, callable without reading its
    // virtual table (which its destructors rewrite while a load may run).
    using TOpenFileCall = TThumbnailPair (*)(const TThumbnails *, const QString &);

    int ThumbnailSize() const { return FThumbnailSize; }
    void SetThumbnailSize(int Value);
    bool AutoSize() const { return FAutoSize; }
    void SetAutoSize(bool Value) { FAutoSize = Value; }
    int InnerMargin() const { return FInnerMargin; }
    void SetInnerMargin(int Value) { FInnerMargin = Value; }
    float MinHeight() const { return FMinHeight; }
    void SetMinHeight(float Value) { FMinHeight = Value; }
    const TPageCountEvent &OnLoadFile() const { return FOnLoadFile; }
    void SetOnLoadFile(TPageCountEvent Value) { FOnLoadFile = std::move(Value); }
    QStringList &Files() { return FFiles; }
    // A load has been started and has not yet handed over its last repaint.
    bool IsLoading() const;

    // The entries, for hosts and tests: bitmap and caption of entry i, either
    // null for a file that gave no thumbnail. A bitmap kept compact is
    // decoded for the call; see TBitmapList::at for how long it stays.
    int Count() const { return int(FBmps.size()); }
    const QImage *Bitmap(int i) const { return FBmps.at(size_t(i)); }
    // How the bitmaps are held, without decoding any.
    const TBitmapList &Bitmaps() const { return FBmps; }
    // A caption far from the view has no label of its own until asked for;
    // see TCaptionList::Label.
    TCaptionLabel *Caption(int i) const { return FLabels.Label(size_t(i)); }
    const TCaptionList &Captions() const { return FLabels; }
    // Files read again so far to bring entries held below full quality back
    // to it; see Sharpen.
    qint64 SharpenReads() const { return FSharpenReads; }

    // One rectangle per entry, in list order; an entry without a bitmap gets
    // an empty one and takes no room. With AutoSize, sets the height.
    std::vector<TRectF> CalcThumbRects();

    // The threads loads run on, shared by every view.
    static QThreadPool &LoadThreads();

    static bool IsImageFile(const QString &name);
    static const std::array<QString, 6> ImageExts;

protected:
    void paintEvent(QPaintEvent *event) override; // Paint
    void resizeEvent(QResizeEvent *event) override; // Resize
    // Marks the view for painting; the load hands it over after every fifth file.
    virtual void Repaint();
    // Cancels and waits until no loading thread is inside OpenFile. A
    // descendant whose OpenFile uses members of its own calls it from its
    // destructor, before they go; for any other it does no harm.
    void StopLoading();

    int32_t FInnerMargin = 10;
    std::atomic<int32_t> FThumbnailSize = 100;
    bool FAutoSize = true;
    float FMinHeight = 600.0f;
    TPageCountEvent FOnLoadFile;
    std::shared_ptr<TLoadJob> FTask;
    // Earlier loads, cancelled but possibly still inside OpenFile.
    std::vector<std::weak_ptr<TLoadJob>> FCancelledTasks;
    // Entries without a thumbnail stay in both lists as null, so the lists
    // keep one length; layout and painting skip them. FBmps keeps each
    // bitmap's size beside it for the layout pass.
    TBitmapList FBmps;
    TCaptionList FLabels;
    QStringList FFiles;
    // How many captions, from the first, the last paint put in place, and at
    // which width, margin and list generation.
    size_t FPlacedCaptions = 0;
    quint64 FPlacedGeneration = 0;
    int FPlacedWidth = -1;
    int32_t FPlacedMargin = -1;
    // Device pixels per logical unit when the load started; read by OpenFile.
    std::atomic<double> FPixelRatio = 1.0;
    // Brings compact entries near the view back to pixels while the UI
    // thread is idle, a few at a time, so that scrolling finds them ready.
    QTimer FRestoreTimer;
    // The first entry of the visible part at the last paint.
    size_t FNearVisible = 0;
    // An empty child over the whole view, kept above the captions. Each
    // time a child is shown, Qt looks for the widget under the mouse,
    // walking the view's children from the top down; the captions let the
    // mouse through, so every shown caption cost a walk over all of them.
    // The lid ends that walk at once, and passes every mouse event on to
    // the view, as any child does with events it ignores.
    QWidget *FLid = nullptr;

private:
    friend class TLoadJob;
    // What the style gives the view's own background, in the exposed part.
    void PaintBackground(QPainter &canvas, const QRect &exposed);
    // The places of the entries laid out so far, and where the next goes.
    struct TLayout {
        std::vector<TRectF> Rects;
        quint64 Generation = 0;
        double Width = -1;
        int32_t Margin = -1;
        float X = 0, Y = 0, RowHeight = 0;
        int InRow = 0;
    };
    // CalcThumbRects without the copy: lays out only the entries appended
    // since the last call, unless the lists were emptied or the width or
    // margin changed.
    const std::vector<TRectF> &LayOut();
    TLayout FLayout;
    // What the last Repaint saw: the entries, at which list generation,
    // width and margin.
    struct TRepainted {
        quint64 Generation = 0;
        int Width = -1;
        int32_t Margin = -1;
        size_t Count = 0;
    };
    TRepainted FRepainted;
    void ShowCaptionsNear(const std::vector<TRectF> &rects);
    // Entries within one visible height above or below the visible part;
    // sets FNearVisible.
    std::pair<size_t, size_t> NearRange(const std::vector<TRectF> &rects);
    void RestoreNear();
    // Entries shown, then those near the view, held below full quality are
    // read afresh from their files on the loading threads (a few at a time,
    // through the decoding helpers) and drawn again once sharp. Each paint
    // sets what is wanted anew, so a jump drops what it left behind.
    void QueueSharpen(const std::vector<size_t> &shown);
    void SharpenNext();
    void Sharpened(size_t i, QImage pixels);
    std::deque<size_t> FSharpenQueue;
    std::unordered_set<size_t> FSharpenInFlight, FSharpenFailed;
    // Set when the entries are dropped or the view goes: results of reads
    // started before then are dropped, and reads not begun are not made.
    std::shared_ptr<std::atomic<bool>> FSharpenStale;
    void DropSharpening();
    qint64 FSharpenReads = 0;
    // The list generation the current load appends to from its first file:
    // while it holds, entry i is the load's file i.
    quint64 FLoadListGeneration = 0;
    // On the UI thread, for the load of generation `load` only: the others
    // are dropped. AppendEntry returns where the entry went: its index in
    // the lists of that generation (the host's event may empty them).
    struct TPlace {
        size_t Index;
        quint64 ListGeneration;
    };
    std::optional<TPlace> AppendEntry(quint64 load, TThumbnailPair pair, TCompactBitmap compact, int32_t cnt);
    void AttachCompact(quint64 load, quint64 listGeneration, size_t i, TCompactBitmap compact);
    TOpenFileCall ResolveOpenFile() const;
    // Loads started so far; the current one has this generation.
    quint64 FLoadGeneration = 0;
    // This class's own OpenFile, resolved while constructing.
    TOpenFileCall FOwnOpenFile = nullptr;
    // Moves each caption onto the top-left corner of its thumbnail, as wide as it.
    void PlaceCaptions(const std::vector<TRectF> &rects);
};
