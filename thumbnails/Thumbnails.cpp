#include "Thumbnails.h"

#include "CaptionLabel.h"
#include "LoadJob.h"
#include "Logging.h"
#include "ThumbnailCache.h"
#include "blocking_calls.h"
#include "decoding.h"
#include "listing.h"
#include "native_path.h"
#include "thread_handover.h"

#include <QElapsedTimer>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QThreadPool>
#include <QtMath>

const std::array<QString, 6> TThumbnails::ImageExts = {
    QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png"),
    QStringLiteral(".tif"), QStringLiteral(".tiff"), QStringLiteral(".bmp"),
};

bool TThumbnails::IsImageFile(const QString &name)
{
    const QString last = platform::lastComponent(name);
    const qsizetype dot = last.lastIndexOf(u'.');
    if (dot < 0)
        return false;
    // Folded without the locale: a Turkish one lower-cases ".TIF" to ".tıf".
    const QString ext = last.mid(dot).toCaseFolded();
    return std::find(ImageExts.begin(), ImageExts.end(), ext) != ImageExts.end();
}

namespace {

// A loading thread stuck on a share (a read that never returns) is given up
// after a while: the next folder's load gets a thread in its place.
platform::StallWatch &LoadWatch()
{
    static auto *watch = new platform::StallWatch(TThumbnails::LoadThreads(), std::chrono::seconds(2), 16);
    return *watch;
}

// Draws nothing, not even a styled background.
class TLid : public QWidget {
public:
    explicit TLid(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

protected:
    void paintEvent(QPaintEvent *) override {}
};

} // namespace

TThumbnails::TThumbnails(QWidget *AOwner) : QWidget(AOwner), FLabels(this), FLid(new TLid(this))
{
    FSharpenStale = std::make_shared<std::atomic<bool>>(false);
    FLid->resize(size());
    // It covers the whole view: growing it with the view repaints only
    // what comes into sight, and the captions go under it as they are made.
    FLid->setAttribute(Qt::WA_StaticContents);
    FLabels.KeepUnder(FLid);
    // Growing taller as rows come paints only what comes into sight; a new
    // width lays every row out anew (resizeEvent).
    setAttribute(Qt::WA_StaticContents);
    // It paints its own background (paintEvent): no widget under it, each
    // with a styled background of its own, paints there first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    FRestoreTimer.setSingleShot(true);
    FRestoreTimer.setInterval(0);
    connect(&FRestoreTimer, &QTimer::timeout, this, &TThumbnails::RestoreNear);
    FOwnOpenFile = ResolveOpenFile(); // this class's: a descendant's part is not built yet
}

TThumbnails::~TThumbnails()
{
    // Loads using the view's own OpenFile need nothing of the view: they are
    // only cancelled. One calling a descendant's is waited for, so that it
    // never finds this part gone.
    Cancel();
    DropSharpening();
    for (const std::weak_ptr<TLoadJob> &old : FCancelledTasks)
        if (const std::shared_ptr<TLoadJob> job = old.lock())
            job->Cancel();
    if (FTask && FTask->CallsView())
        FTask->CancelAndWaitForOpenFile();
    for (const std::weak_ptr<TLoadJob> &old : FCancelledTasks)
        if (const std::shared_ptr<TLoadJob> job = old.lock(); job && job->CallsView())
            job->CancelAndWaitForOpenFile();
    // The labels go before QWidget would delete them as children.
    FLabels.clearAll();
    FBmps.clear();
}

TThumbnails::TOpenFileCall TThumbnails::ResolveOpenFile() const
{
    // GCC's bound member function extraction: the function this object's
    // virtual table holds now, read on the UI thread while nothing rewrites it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
#pragma GCC diagnostic ignored "-Wpedantic"
    return reinterpret_cast<TOpenFileCall>(this->*(&TThumbnails::OpenFile));
#pragma GCC diagnostic pop
}

QThreadPool &TThumbnails::LoadThreads()
{
    // The loading threads lower their priority, which must touch no other
    // work of the program. Room for the decoding threads twice: a cancelled
    // load may still be finishing a decode while the next one starts. No
    // task waits for another, so loads beyond that only queue. Never
    // destroyed, so that nothing at exit waits for a load.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(TLoadJob::kDecoders * 2);
        return p;
    }();
    return *pool;
}

void TThumbnails::Cancel()
{
    if (FTask)
        FTask->Cancel();
}

void TThumbnails::StopLoading()
{
    // OpenFile is a member: no loading thread may still be in it once the
    // view is gone, whichever load it belongs to.
    if (FTask)
        FTask->CancelAndWaitForOpenFile();
    for (const std::weak_ptr<TLoadJob> &old : FCancelledTasks)
        if (const std::shared_ptr<TLoadJob> job = old.lock())
            job->CancelAndWaitForOpenFile();
    FCancelledTasks.clear();
}

void TThumbnails::Clear()
{
    // Both lists, so that painting, which needs them of one length, goes on.
    FRestoreTimer.stop();
    DropSharpening();
    FBmps.clear();
    FLabels.clear();
    Repaint();
}

void TThumbnails::SetThumbnailSize(int Value)
{
    if (Value == FThumbnailSize)
        return;
    FThumbnailSize = Value;
    Execute();
}

void TThumbnails::Execute()
{
    Cancel();
    FRestoreTimer.stop();
    DropSharpening();
    FBmps.clear();
    FLabels.clear();
    FLoadListGeneration = FBmps.Generation();
    FPixelRatio = devicePixelRatioF();
    std::erase_if(FCancelledTasks, [](const std::weak_ptr<TLoadJob> &old) { return old.expired(); });
    if (FTask)
        FCancelledTasks.push_back(FTask);
    const TOpenFileCall openFile = ResolveOpenFile();
    TLoadJob::TRequest request{FFiles, FThumbnailSize, FPixelRatio, ++FLoadGeneration,
                               openFile == FOwnOpenFile ? nullptr : openFile, decoding::newTenancy()};
    FTask = std::make_shared<TLoadJob>(this, std::move(request));
    FTask->Start();
}

TThumbnailPair TThumbnails::OpenFile(const QString &filename) const
{
    return OpenFileSized(filename, FThumbnailSize, FPixelRatio);
}

TThumbnailPair TThumbnails::OpenFileSized(const QString &filename, int size, double ratio)
{
    return OpenFilesSized({filename}, size, ratio).front();
}

std::vector<TThumbnailPair> TThumbnails::OpenFilesSized(const QStringList &files, int size, double ratio,
                                                         qint64 *largest)
{
    const platform::StallWatch::Scope stall(LoadWatch());
    const int box = qRound(size * ratio);
    TThumbnailCache &cache = TThumbnailCache::Instance();
    std::vector<TThumbnailPair> pairs(size_t(files.size()));
    std::vector<TThumbnailCache::TKey> keys;
    QStringList toDecode;
    std::vector<size_t> decodedInto;
    const auto none = [&](size_t i, const QString &why) {
        qCInfo(lcThumbnails) << "no thumbnail:" << files[qsizetype(i)] << why;
        pairs[i] = {};
    };
    for (size_t i = 0; i < pairs.size(); ++i) {
        const QString &filename = files[qsizetype(i)];
        if (!IsImageFile(filename))
            continue;
        // The cache key's stat is also the test that the file is still there.
        const std::optional<TThumbnailCache::TKey> key = TThumbnailCache::KeyFor(filename, box, size);
        if (!key)
            continue;
        if (largest)
            *largest = qMax(*largest, qint64(key->File.size));
        pairs[i].Value = platform::displayText(platform::lastComponent(filename));
        try {
            if (!(pairs[i].Key = cache.Find(*key)).isNull())
                continue;
        } catch (...) {
            none(i, QString());
            continue;
        }
        keys.push_back(*key);
        toDecode.append(filename);
        decodedInto.push_back(i);
    }
    if (toDecode.isEmpty())
        return pairs;
    std::vector<decoding::ThumbnailOutcome> outcomes;
    try {
        outcomes = decoding::decodeThumbnails(toDecode, box);
    } catch (const platform::Error &e) {
        for (size_t i : decodedInto)
            none(i, e.message());
        return pairs;
    } catch (...) {
        for (size_t i : decodedInto)
            none(i, QString());
        return pairs;
    }
    for (size_t k = 0; k < outcomes.size(); ++k) {
        const size_t i = decodedInto[k];
        QImage &image = outcomes[k].image;
        if (image.isNull()) {
            none(i, outcomes[k].error);
            continue;
        }
        try {
            // The logical size is the one factor 1 gives, so the layout does
            // not depend on the screen; the decoded pixels fill it. A picture
            // smaller than the device box has fewer pixels than that, not a
            // smaller size.
            const QSize logical = decoding::fitIntoBox(image.size(), size);
            image.setDevicePixelRatio(double(qMax(image.width(), image.height())) /
                                      qMax(logical.width(), logical.height()));
            cache.Insert(keys[k], toDecode[qsizetype(k)], image);
            pairs[i].Key = std::move(image);
        } catch (...) {
            none(i, QString());
        }
    }
    return pairs;
}

std::optional<TThumbnails::TPlace> TThumbnails::AppendEntry(quint64 load, TThumbnailPair pair, TCompactBitmap compact, int32_t cnt)
{
    if (load != FLoadGeneration)
        return std::nullopt;
    std::unique_ptr<QImage> bmp;
    if (!pair.Key.isNull())
        bmp = std::make_unique<QImage>(std::move(pair.Key));
    if (!compact.IsNull())
        FBmps.push_back(std::move(compact));
    else
        FBmps.push_back(std::move(bmp));
    FLabels.push_back(std::move(pair.Value)); // its label is made once it comes near
    const TPlace place{FBmps.size() - 1, FBmps.Generation()};
    if (FOnLoadFile)
        FOnLoadFile(this, cnt);
    return place;
}

void TThumbnails::AttachCompact(quint64 load, quint64 listGeneration, size_t i, TCompactBitmap compact)
{
    // Emptied since (Clear), the entry at i is another file's.
    if (load == FLoadGeneration && listGeneration == FBmps.Generation() && i < FBmps.size())
        FBmps.AttachCompact(i, std::move(compact));
}

void TThumbnails::Repaint()
{
    // Only what changed since the last repaint: while a load only appends,
    // that is the entries appended since, which are out of sight once the
    // view is full, so painting the same rows every five files is spared.
    // Laid out here, not only at the next paint, so that the view grows
    // even while nothing new shows.
    const quint64 generation = FBmps.Generation();
    const int viewWidth = width();
    const size_t from = FRepainted.Count;
    const bool appendedOnly = FRepainted.Generation == generation && FRepainted.Width == viewWidth &&
                              FRepainted.Margin == FInnerMargin && from <= FBmps.size();
    const std::vector<TRectF> &rects = LayOut();
    FRepainted = {generation, viewWidth, FInnerMargin, rects.size()};
    // Captions placed now are painted with the thumbnails under them; placed
    // by the paint, they would move after it and ask for a second one.
    PlaceCaptions(rects);
    if (!appendedOnly) {
        update();
        return;
    }
    QRectF changed;
    for (size_t i = from; i < rects.size(); ++i)
        if (const TRectF &r = rects[i]; !r.IsEmpty())
            changed |= QRectF(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top);
    if (!changed.isEmpty())
        update(changed.toAlignedRect());
}

bool TThumbnails::IsLoading() const { return FTask && !FTask->IsFinished() && !FTask->IsCancelled(); }

std::vector<TRectF> TThumbnails::CalcThumbRects() { return LayOut(); }

const std::vector<TRectF> &TThumbnails::LayOut()
{
    // An entry's place depends only on the entries before it, the width and
    // the margin, and entries are only appended or all dropped at once: the
    // places found at the last paint stay right, and only entries appended
    // since are laid out. A paint then costs nothing per entry of a folder
    // of 50,000.
    TLayout &l = FLayout;
    const double viewWidth = width();
    const std::vector<TBitmapSize> &sizes = FBmps.Sizes();
    if (l.Generation != FBmps.Generation() || l.Width != viewWidth || l.Margin != FInnerMargin ||
        l.Rects.size() > sizes.size()) {
        l = TLayout();
        l.Generation = FBmps.Generation();
        l.Width = viewWidth;
        l.Margin = FInnerMargin;
        l.X = l.Y = float(FInnerMargin);
    }
    l.Rects.reserve(sizes.size());
    for (size_t i = l.Rects.size(); i < sizes.size(); ++i) {
        const TBitmapSize &b = sizes[i];
        // A file that gave no thumbnail keeps its null entry in both lists
        // (so they stay of one length) and takes no room: an empty rectangle
        // where the next thumbnail would go, which painting skips.
        if (!b.Present) {
            l.Rects.push_back({l.X, l.Y, l.X, l.Y});
            continue;
        }
        const double w = b.Width;
        const double h = b.Height;
        if (viewWidth > double(l.X) + w + FInnerMargin || l.InRow == 0) {
            l.Rects.push_back({l.X, l.Y, float(l.X + w), float(l.Y + h)});
            l.X = float(l.X + w + FInnerMargin);
            l.RowHeight = float(qMax(double(l.RowHeight), h));
            ++l.InRow;
        } else {
            l.X = float(FInnerMargin);
            l.Y = float(double(l.Y) + l.RowHeight + FInnerMargin);
            l.RowHeight = float(h);
            l.InRow = 1;
            l.Rects.push_back({l.X, l.Y, float(l.X + w), float(l.Y + h)});
            l.X = float(l.X + w + FInnerMargin);
        }
    }
    if (FAutoSize) {
        const double content = double(l.Y) + l.RowHeight + FInnerMargin;
        const double height = content > FMinHeight ? content : FMinHeight;
        const int pixels = qCeil(height);
        if (pixels != this->height())
            resize(width(), pixels);
    }
    return l.Rects;
}

void TThumbnails::PaintBackground(QPainter &canvas, const QRect &exposed)
{
    if (testAttribute(Qt::WA_StyledBackground)) {
        QStyleOption option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_Widget, &option, &canvas, this);
    } else {
        canvas.fillRect(exposed, palette().brush(backgroundRole()));
    }
}

void TThumbnails::paintEvent(QPaintEvent *event)
{
    QPainter canvas(this);
    if (canvas.isActive())
        PaintBackground(canvas, event->rect());
    if (FBmps.size() != FLabels.size())
        return; // a load is between its two appends
    try {
        const std::vector<TRectF> &rects = LayOut();
        // Compact entries near the view keep their pixels once restored;
        // those painted now are decoded below, the rest when idle.
        if (FBmps.CompactBytes() > 0) {
            const auto [nearBegin, nearEnd] = NearRange(rects);
            FBmps.SetNear(nearBegin, nearEnd);
            FRestoreTimer.start();
        }
        {
            if (!canvas.isActive())
                return;
            canvas.setRenderHint(QPainter::SmoothPixmapTransform, false);
            canvas.setOpacity(1.0);
            // Rows go down the list, so the tops never decrease: everything
            // after the first thumbnail below the exposed part is below it too.
            const QRect exposed = event->rect();
            const float exposedTop = float(exposed.top()), exposedBottom = float(exposed.bottom() + 1);
            std::vector<size_t> drawn;
            for (size_t i = 0; i < rects.size(); ++i) {
                const TRectF &r = rects[i];
                if (r.Top >= exposedBottom)
                    break;
                if (!r.IsEmpty() && r.Bottom > exposedTop)
                    drawn.push_back(i);
            }
            if (FBmps.CompactBytes() > 0)
                FBmps.Restore(drawn);
            for (size_t i : drawn) {
                const TRectF &r = rects[i];
                const QImage *bmp = FBmps.at(i); // decoded here if still compact
                if (!bmp)
                    continue;
                canvas.drawImage(QRectF(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top), *bmp, QRectF(bmp->rect()));
            }
            if (FBmps.CompactBytes() > 0)
                QueueSharpen(drawn);
        }
        canvas.end();
        PlaceCaptions(rects);
    } catch (...) {
        Execute(); // a failed paint starts a fresh load
    }
}

void TThumbnails::PlaceCaptions(const std::vector<TRectF> &rects)
{
    // An entry's place depends only on the entries before it, the width and
    // the margin, and entries are only appended or all dropped at once. So
    // with the same width and margin only the captions appended since the
    // last paint can be out of place; touching all of them at every paint
    // would cost a walk over thousands of widgets per scroll step.
    if (width() != FPlacedWidth || FInnerMargin != FPlacedMargin || FPlacedGeneration != FBmps.Generation() ||
        FPlacedCaptions > rects.size())
        FPlacedCaptions = 0;
    for (size_t i = FPlacedCaptions; i < rects.size(); ++i) {
        const TRectF &r = rects[i];
        if (!FLabels.Has(i) || !FBmps.Sizes()[i].Present || r.IsEmpty())
            continue;
        FLabels.Place(i, QRect(qRound(r.Left), qRound(r.Top), qRound(r.Right - r.Left), TCaptionLabel::DefaultHeight));
    }
    FPlacedCaptions = rects.size();
    FPlacedGeneration = FBmps.Generation();
    FPlacedWidth = width();
    FPlacedMargin = FInnerMargin;
    ShowCaptionsNear(rects);
}

std::pair<size_t, size_t> TThumbnails::NearRange(const std::vector<TRectF> &rects)
{
    const QRect visible = visibleRegion().boundingRect();
    if (visible.isEmpty())
        return {0, 0};
    const float bandTop = float(visible.top() - visible.height());
    const float bandBottom = float(visible.bottom() + 1 + visible.height());
    // Tops never decrease along the list; bottoms may, within a row.
    size_t begin = 0;
    while (begin < rects.size() && rects[begin].Bottom <= bandTop)
        ++begin;
    FNearVisible = begin;
    while (FNearVisible < rects.size() && rects[FNearVisible].Bottom <= float(visible.top()))
        ++FNearVisible;
    size_t end = begin;
    while (end < rects.size() && rects[end].Top < bandBottom)
        ++end;
    return {begin, end};
}

void TThumbnails::RestoreNear()
{
    // Below the visible part first, where scrolling mostly goes, then above;
    // a few milliseconds at a time, so that input is never held up.
    constexpr qint64 kSliceNs = 4'000'000;
    const size_t begin = FBmps.NearBegin(), end = FBmps.NearEnd();
    const std::vector<TBitmapSize> &sizes = FBmps.Sizes();
    QElapsedTimer clock;
    clock.start();
    const auto restore = [&](size_t i) {
        if (sizes[i].Present && !FBmps.HasPixels(i))
            FBmps.at(i);
        return clock.nsecsElapsed() < kSliceNs;
    };
    // The entries on screen were restored by the paint.
    const size_t middle = qBound(begin, FNearVisible, end);
    for (size_t i = middle; i < end; ++i)
        if (!restore(i)) {
            FRestoreTimer.start();
            return;
        }
    for (size_t i = middle; i-- > begin;)
        if (!restore(i)) {
            FRestoreTimer.start();
            return;
        }
    FBmps.GiveBackFreedMemory();
}

void TThumbnails::DropSharpening()
{
    *FSharpenStale = true;
    FSharpenStale = std::make_shared<std::atomic<bool>>(false);
    FSharpenQueue.clear();
    FSharpenInFlight.clear();
    FSharpenFailed.clear();
}

void TThumbnails::QueueSharpen(const std::vector<size_t> &shown)
{
    // Only while entry i is the load's file i, and the load's thumbnails are
    // the view's own (a descendant's OpenFile may make others).
    if (!FTask || FTask->CallsView() || FBmps.Generation() != FLoadListGeneration)
        return;
    FSharpenQueue.clear();
    const auto want = [&](size_t i) {
        if (FBmps.Sizes()[i].Present && !FBmps.IsFullQuality(i) && !FSharpenInFlight.count(i) &&
            !FSharpenFailed.count(i))
            FSharpenQueue.push_back(i);
    };
    for (size_t i : shown)
        want(i);
    // Then around them: below first, where scrolling mostly goes.
    const size_t begin = FBmps.NearBegin(), end = FBmps.NearEnd();
    const size_t after = shown.empty() ? qBound(begin, FNearVisible, end) : qBound(begin, shown.back() + 1, end);
    const size_t before = shown.empty() ? after : qBound(begin, shown.front(), end);
    for (size_t i = after; i < end; ++i)
        want(i);
    for (size_t i = before; i-- > begin;)
        want(i);
    SharpenNext();
}

void TThumbnails::SharpenNext()
{
    // As many reads at once as there are decoding tasks: a load going on
    // keeps its own, on threads of their own in the pool.
    const TLoadJob::TRequest &request = FTask->Request();
    while (!FSharpenQueue.empty() && int(FSharpenInFlight.size()) < TLoadJob::kDecoders) {
        const size_t i = FSharpenQueue.front();
        FSharpenQueue.pop_front();
        if (i >= FBmps.size() || i >= size_t(request.Files.size()) || FBmps.IsFullQuality(i))
            continue;
        FSharpenInFlight.insert(i);
        ++FSharpenReads;
        const std::shared_ptr<std::atomic<bool>> stale = FSharpenStale;
        platform::startOnPool(LoadThreads(), [this, stale, i, file = request.Files[int(i)], size = request.Size,
                                              ratio = request.PixelRatio, tenancy = request.Tenancy] {
            QImage pixels;
            if (!*stale) {
                const decoding::CancelScope scope(*stale, tenancy);
                pixels = OpenFileSized(file, size, ratio).Key; // static: touches nothing of the view
            }
            // The flag is set on the UI thread before the view goes, so the
            // view is there whenever it is still clear.
            platform::postToUi([this, stale, i, pixels = std::move(pixels)]() mutable {
                if (!*stale)
                    Sharpened(i, std::move(pixels));
            });
        });
    }
}

void TThumbnails::Sharpened(size_t i, QImage pixels)
{
    FSharpenInFlight.erase(i);
    if (i < FBmps.size()) {
        FBmps.Sharpen(i, std::move(pixels));
        if (!FBmps.IsFullQuality(i))
            FSharpenFailed.insert(i); // changed or gone since: drawn as held
        if (FBmps.IsFullQuality(i) && i < FLayout.Rects.size()) {
            const TRectF &r = FLayout.Rects[i];
            update(QRectF(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top).toAlignedRect());
        }
    }
    if (FTask)
        SharpenNext();
}

void TThumbnails::ShowCaptionsNear(const std::vector<TRectF> &rects)
{
    // Near: within one visible height above or below the visible part, so a
    // scroll step rarely has to show any.
    const QRect visible = visibleRegion().boundingRect();
    const float bandTop = float(visible.top() - visible.height());
    const float bandBottom = float(visible.bottom() + 1 + visible.height());
    size_t begin = rects.size(), end = rects.size();
    if (!visible.isEmpty()) {
        // Tops never decrease along the list; a row's thumbnails share their top.
        begin = 0;
        while (begin < rects.size() && rects[begin].Top + float(TCaptionLabel::DefaultHeight) < bandTop)
            ++begin;
        end = begin;
        while (end < rects.size() && rects[end].Top < bandBottom)
            ++end;
    }
    FLabels.ShowNear(begin, end, [&](size_t i) { return FBmps.Sizes()[i].Present && !rects[i].IsEmpty(); });
}

void TThumbnails::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        update();
    FLid->resize(size());
    if (FMinHeight > float(height()))
        resize(width(), qCeil(FMinHeight));
}
