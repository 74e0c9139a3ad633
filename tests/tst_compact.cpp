// Big folders: thumbnails far from the view are kept compact and come back
// at their own size, near enough to the original; a folder within the pixel
// budget is left exactly as it is; scrolling a folder over the budget draws
// every thumbnail that comes into view in the paint that shows it.
#include "BitmapList.h"
#include "CaptionLabel.h"
#include "CompactBitmap.h"
#include "TestSupport.h"
#include "ThumbnailCache.h"
#include "Thumbnails.h"
#include "Unit1.h"
#include "decoding.h"

#include <QPainter>
#include <QRandomGenerator>
#include <QScreen>
#include <QScrollBar>
#include <QThreadPool>


using namespace Qt::StringLiterals;

namespace {

using testing::colourName;
using testing::nearColour;
using testing::peakSignalToNoise;

// Something like a photo: a gradient, soft discs with hard edges and grain.
QImage photoLike(int w, int h, quint32 seed, int grain)
{
    QRandomGenerator random(seed);
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, h);
    sky.setColorAt(0, QColor(70, 120, 210));
    sky.setColorAt(1, QColor(200, 180, 120));
    p.fillRect(image.rect(), sky);
    for (int i = 0; i < 12; ++i) {
        const QPointF c(random.bounded(w), random.bounded(h));
        QRadialGradient g(c, qMax(4, w / 5));
        g.setColorAt(0, QColor::fromRgb(random.generate() | 0xFF000000));
        g.setColorAt(1, QColor::fromRgb(random.generate() | 0xFF000000));
        p.setBrush(g);
        p.setPen(QPen(QColor::fromRgb(random.generate() | 0xFF000000), 1.5));
        p.drawEllipse(c, w / 6.0 + 1, h / 7.0 + 1);
    }
    p.end();
    for (int y = 0; y < h && grain > 0; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int d = int(random.bounded(2 * grain + 1)) - grain;
            const QRgb c = line[x];
            line[x] = qRgb(qBound(0, qRed(c) + d, 255), qBound(0, qGreen(c) + d, 255), qBound(0, qBlue(c) + d, 255));
        }
    }
    return image;
}

QImage noise(int w, int h, quint32 seed = 7)
{
    QRandomGenerator random(seed);
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = random.generate() | 0xFF000000;
    }
    return image;
}

// Premultiplied, with alpha running across the picture.
QImage seeThrough(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    QLinearGradient g(0, 0, w, 0);
    g.setColorAt(0, QColor(255, 0, 0, 0));
    g.setColorAt(1, QColor(0, 90, 255, 255));
    p.fillRect(image.rect(), g);
    return image;
}

QImage withRatio(QImage image, double ratio)
{
    image.setDevicePixelRatio(ratio);
    return image;
}

// A body colour of its own for picture i, far from its neighbours'.
QColor bodyOf(int i) { return QColor::fromHsv((i * 47) % 360, 160 + (i * 13) % 80, 150 + (i * 29) % 100); }

// The budget of one test, and the default back after it.
struct TBudget {
    explicit TBudget(qint64 bytes) { TBitmapList::SetPixelBudgetForTesting(bytes); }
    ~TBudget() { TBitmapList::SetPixelBudgetForTesting(0); }
};

struct TCompactBudget {
    explicit TCompactBudget(qint64 bytes) { TBitmapList::SetCompactBudgetForTesting(bytes); }
    ~TCompactBudget() { TBitmapList::SetCompactBudgetForTesting(0); }
};

// The tiles of `shown` as the screenshot has them, against `want(i)`:
// an empty string when each is that picture pixel for pixel below its caption.
QString tilesDiffer(const QImage &shot, const std::vector<TRectF> &rects, QPoint offset, const QList<int> &shown,
                    const std::function<QImage(int)> &want)
{
    for (int i : shown) {
        const QImage bmp = want(i).convertToFormat(QImage::Format_RGB32);
        const TRectF &r = rects[size_t(i)];
        const QPoint at = QPoint(int(r.Left), int(r.Top)) + offset;
        for (int y = TCaptionLabel::DefaultHeight; y < bmp.height(); ++y)
            for (int x = 0; x < bmp.width(); ++x)
                if (shot.pixel(at + QPoint(x, y)) != bmp.pixel(x, y))
                    return QStringLiteral("entry %1 at (%2,%3): %4, want %5")
                        .arg(i)
                        .arg(x)
                        .arg(y)
                        .arg(colourName(shot.pixel(at + QPoint(x, y))), colourName(bmp.pixel(x, y)));
    }
    return {};
}

} // namespace

class TestCompact : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { QVERIFY(TThumbnails::LoadThreads().waitForDone(30000)); }

    void comesBackAtItsSizeAndQuality_data()
    {
        QTest::addColumn<QImage>("bitmap");
        QTest::addColumn<bool>("exact");    // transparency is kept losslessly
        QTest::addColumn<double>("atMost"); // of the pixels' bytes; 0: no bound
        // Textured: the coarsest steps that keep 40 dB leave it close to 40.
        QTest::addColumn<bool>("nearFloor");
        QTest::newRow("photo-like 350 x 262") << photoLike(350, 262, 1, 2) << false << 0.15 << true;
        QTest::newRow("photo-like 100 x 75") << photoLike(100, 75, 2, 2) << false << 0.3 << true;
        QTest::newRow("grainy 320 x 240") << photoLike(320, 240, 3, 11) << false << 0.25 << true;
        QTest::newRow("corner pattern 200 x 150") << testing::cornerPattern(200, 150).convertToFormat(
                                                         QImage::Format_ARGB32_Premultiplied)
                                                  << false << 0.1 << false;
        QTest::newRow("random noise 64 x 64") << noise(64, 64) << false << 0.0 << true;
        QTest::newRow("one pixel") << photoLike(1, 1, 4, 0) << false << 0.0 << false;
        QTest::newRow("a strip 1 x 350") << photoLike(1, 350, 5, 5) << false << 0.0 << false;
        QTest::newRow("odd 13 x 7") << photoLike(13, 7, 6, 5) << false << 0.0 << false;
        // Wider than the error sum takes in one go.
        QTest::newRow("wide 5000 x 16") << photoLike(5000, 16, 10, 6) << false << 0.3 << true;
        QTest::newRow("device pixels 2:1") << withRatio(photoLike(200, 150, 8, 2), 2.0) << false << 0.2 << true;
        QTest::newRow("RGB32") << photoLike(120, 90, 9, 2).convertToFormat(QImage::Format_RGB32) << false << 0.3 << true;
        QTest::newRow("transparent") << seeThrough(160, 120) << true << 0.5 << false;
        QTest::newRow("transparent, 2:1") << withRatio(seeThrough(90, 60), 2.0) << true << 0.0 << false;
    }

    void comesBackAtItsSizeAndQuality()
    {
        QFETCH(QImage, bitmap);
        QFETCH(bool, exact);
        QFETCH(double, atMost);
        QFETCH(bool, nearFloor);
        const TCompactBitmap compact = TCompactBitmap::Encode(bitmap);
        QVERIFY(!compact.IsNull());
        QCOMPARE(compact.Kind(), exact ? TCompactBitmap::TKind::Lz4 : TCompactBitmap::TKind::Jpeg);
        QCOMPARE(compact.Size(), bitmap.size());
        QCOMPARE(compact.DeviceIndependentSize(), bitmap.deviceIndependentSize());
        QCOMPARE(compact.PixelBytes(), bitmap.sizeInBytes());
        if (atMost > 0)
            QVERIFY2(compact.Bytes() <= qint64(atMost * double(bitmap.sizeInBytes())),
                     qPrintable(u"%1 of %2 bytes"_s.arg(compact.Bytes()).arg(bitmap.sizeInBytes())));

        const QImage back = compact.Decode();
        QCOMPARE(back.size(), bitmap.size());
        QCOMPARE(back.devicePixelRatio(), bitmap.devicePixelRatio());
        QCOMPARE(back.format(), bitmap.format());
        if (exact) {
            QVERIFY(back == bitmap);
        } else {
            const double db = peakSignalToNoise(bitmap, back);
            QVERIFY2(db >= 40.0, qPrintable(u"%1 dB"_s.arg(db)));
            if (nearFloor)
                QVERIFY2(db < 42.5, qPrintable(u"%1 dB, %2 bytes"_s.arg(db).arg(compact.Bytes())));
            for (int y = 0; y < back.height(); ++y)
                for (int x = 0; x < back.width(); ++x)
                    QCOMPARE(qAlpha(back.pixel(x, y)), 255);
        }
    }

    // A list over its budget: the far entries go compact, and read back
    // they are what was appended.
    void listLetsFarPixelsGo()
    {
        TBudget budget(400 * 1024);
        TBitmapList list;
        QList<QImage> originals;
        for (int i = 0; i < 40; ++i) {
            originals << photoLike(120, 90, quint32(100 + i), 2);
            list.push_back(std::make_unique<QImage>(originals.last()));
        }
        list.SetNear(30, 40);
        for (int i = 0; i < 40; ++i)
            list.AttachCompact(size_t(i), TCompactBitmap::Encode(originals[i]));
        for (int i = 0; i < 40; ++i) {
            QVERIFY(list.IsCompact(size_t(i)));
            QCOMPARE(list.HasPixels(size_t(i)), i >= 30);
        }
        QCOMPARE(list.PixelBytes(), 10 * originals[0].sizeInBytes());
        QCOMPARE(list.FullBytes(), 40 * originals[0].sizeInBytes());

        // Reading every entry restores each, and lets go of older ones on
        // the way: never more than a quarter of the budget beyond the near ones.
        for (int i = 0; i < 40; ++i) {
            const QImage *bmp = list.at(size_t(i));
            QVERIFY(bmp);
            QCOMPARE(bmp->size(), originals[i].size());
            QVERIFY(peakSignalToNoise(*bmp, originals[i]) >= 40.0);
            QVERIFY(list.PixelBytes() <= 10 * originals[0].sizeInBytes() + 400 * 1024 / 4 + originals[0].sizeInBytes());
        }
        for (int i = 30; i < 40; ++i)
            QVERIFY(list.HasPixels(size_t(i)));
        QVERIFY(!list.HasPixels(0));
    }

    // A screenful restored at once, on several threads, gives each entry its
    // own pixels, the very ones reading it alone gives.
    void restoringManyAtOnceGivesEachItsOwn()
    {
        TBudget budget(64 * 1024);
        TBitmapList list;
        QList<TCompactBitmap> compact;
        for (int i = 0; i < 120; ++i) {
            compact << TCompactBitmap::Encode(photoLike(100 - i % 7, 75 + i % 5, quint32(300 + i), 2));
            list.push_back(compact.last());
        }
        list.SetNear(10, 110);
        std::vector<size_t> shown;
        for (size_t i = 10; i < 110; ++i)
            if (i % 9 != 0)
                shown.push_back(i);
        list.Restore(shown);
        for (size_t i = 0; i < 120; ++i) {
            const bool wanted = std::find(shown.begin(), shown.end(), i) != shown.end();
            QCOMPARE(list.HasPixels(i), wanted);
            if (!wanted)
                continue;
            const QImage alone = compact[int(i)].Decode();
            const QImage *bmp = list.at(i);
            QVERIFY(bmp);
            QCOMPARE(bmp->size(), alone.size());
            QCOMPARE(*bmp, alone);
        }
    }

    // Within the budget nothing is made compact, and the view shows the very
    // pixels the decoder gave. Just over it, only what does not fit goes
    // compact; far over it, all of it.
    void folderWithinTheBudgetIsUntouched_data()
    {
        QTest::addColumn<int>("slack"); // budget minus what the folder's thumbnails take
        QTest::addColumn<bool>("untouched");
        QTest::newRow("default budget") << -1 << true;
        QTest::newRow("budget exactly the folder") << 0 << true;
        QTest::newRow("one byte short") << -2 << false;
        QTest::newRow("one byte") << -3 << false;
    }

    void folderWithinTheBudgetIsUntouched()
    {
        QFETCH(int, slack);
        QFETCH(bool, untouched);
        testing::TempHome home;
        QList<QSize> sizes{{300, 200}, {90, 60}, {200, 300}, {640, 480}, {100, 100}, {400, 100}, {120, 90}, {80, 200}};
        qint64 folderBytes = 0;
        for (int i = 0; i < sizes.size(); ++i) {
            const QString path = home.pictures() + u"/u%1.png"_s.arg(i);
            QVERIFY(testing::makePicture(path, sizes[i].width(), sizes[i].height(), nullptr, bodyOf(i)));
            folderBytes += decoding::decodeThumbnail(path, 100).sizeInBytes();
        }
        std::unique_ptr<TBudget> budget;
        if (slack >= 0)
            budget = std::make_unique<TBudget>(folderBytes + slack);
        else if (slack == -2)
            budget = std::make_unique<TBudget>(folderBytes - 1);
        else if (slack == -3)
            budget = std::make_unique<TBudget>(1);

        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(0));
        TThumbnails *view = form.Thumbnails1;
        QVERIFY(testing::waitForLoad(view));
        QVERIFY(testing::waitForLoadThreads()); // compact forms still on their way
        view->repaint();
        QCOMPARE(view->Count(), sizes.size());

        const TBitmapList &list = view->Bitmaps();
        QCOMPARE(list.CompactBytes() == 0, untouched);
        QCOMPARE(list.FullBytes(), folderBytes);
        if (!untouched) {
            // Entries held only as pixels fit the budget; the rest are compact
            // (a window this size shows all eight: near, so restored as well).
            qint64 pixelsOnly = 0;
            int compact = 0;
            for (int i = 0; i < view->Count(); ++i) {
                QVERIFY(list.HasPixels(size_t(i)));
                if (list.IsCompact(size_t(i)))
                    ++compact;
                else
                    pixelsOnly += view->Bitmap(i)->sizeInBytes();
            }
            QVERIFY(pixelsOnly <= TBitmapList::PixelBudget());
            if (slack == -3)
                QCOMPARE(compact, view->Count());
            else
                QVERIFY2(compact >= 1 && compact < view->Count(), qPrintable(QString::number(compact)));
            return;
        }
        QCOMPARE(list.PixelBytes(), folderBytes);
        const std::vector<TRectF> rects = view->CalcThumbRects();
        const QImage shot = testing::onScreen(&form, view);
        for (int i = 0; i < view->Count(); ++i) {
            QVERIFY(list.HasPixels(size_t(i)));
            QVERIFY(!list.IsCompact(size_t(i)));
            const QImage decoded = decoding::decodeThumbnail(view->Files().at(i), 100);
            const QImage *bmp = view->Bitmap(i);
            QVERIFY(*bmp == decoded);
            // On screen pixel for pixel, below the caption.
            const TRectF &r = rects[size_t(i)];
            const QImage tile = shot.copy(QRect(int(r.Left), int(r.Top), bmp->width(), bmp->height()));
            const QImage drawn = bmp->convertToFormat(QImage::Format_RGB32);
            for (int y = TCaptionLabel::DefaultHeight; y < bmp->height(); ++y)
                for (int x = 0; x < bmp->width(); ++x)
                    QVERIFY2(tile.pixel(x, y) == drawn.pixel(x, y),
                             qPrintable(u"entry %1 at (%2,%3): %4, want %5"_s.arg(i).arg(x).arg(y).arg(
                                 colourName(tile.pixel(x, y)), colourName(drawn.pixel(x, y)))));
        }
    }

    // A bound on the bytes holds for any picture, down to the smallest; a
    // form at full quality is given whenever one fits, and only then is it
    // said to be full.
    void boundedFormFits_data()
    {
        QTest::addColumn<QImage>("bitmap");
        QTest::addColumn<qint64>("bound");
        QTest::addColumn<bool>("full"); // a form at 40 dB fits the bound
        // The same for a far form, which searches for no JPEG at full quality.
        QTest::addColumn<bool>("farFull");
        const QImage grain = noise(350, 262, 11);
        const QImage photo = photoLike(350, 262, 12, 2);
        const qint64 grainFull = TCompactBitmap::Encode(grain).Bytes();
        const qint64 photoFull = TCompactBitmap::Encode(photo).Bytes();
        QTest::newRow("noise, room for full quality") << grain << grainFull << true << false;
        QTest::newRow("noise, 9 KB") << grain << qint64(9000) << false << false;
        QTest::newRow("noise, 2 KB") << grain << qint64(2000) << false << false;
        QTest::newRow("noise, 200 bytes") << grain << qint64(200) << false << false;
        QTest::newRow("noise, the smallest bound") << grain << TCompactBitmap::kMinBound << false << false;
        QTest::newRow("photo-like, room") << photo << photoFull + 1 << true << false;
        QTest::newRow("photo-like, a third") << photo << photoFull / 3 << false << false;
        QTest::newRow("noise 2:1, 1 KB") << withRatio(noise(200, 150, 13), 2.0) << qint64(1000) << false << false;
        QTest::newRow("RGB32 noise, 3 KB") << noise(120, 90, 14).convertToFormat(QImage::Format_RGB32) << qint64(3000)
                                          << false << false;
        QTest::newRow("transparent, 600 bytes") << seeThrough(160, 120) << qint64(600) << false << false;
        QTest::newRow("transparent, room") << seeThrough(160, 120) << TCompactBitmap::Encode(seeThrough(160, 120)).Bytes()
                                           << true << true;
        QTest::newRow("a strip 1 x 350, 40 bytes") << noise(1, 350, 15) << qint64(40) << false << false;
        QTest::newRow("one pixel, smallest") << noise(1, 1, 16) << TCompactBitmap::kMinBound << true << true;
    }

    void boundedFormFits()
    {
        QFETCH(QImage, bitmap);
        QFETCH(qint64, bound);
        QFETCH(bool, full);
        QFETCH(bool, farFull);
        // Twice each: the second starts where the first ended.
        for (int pass = 0; pass < 4; ++pass) {
            const qint64 limit = bound;
            const bool far = pass >= 2;
            const TCompactBitmap compact = far ? TCompactBitmap::EncodeFar(bitmap, limit)
                                               : TCompactBitmap::Encode(bitmap, limit);
            if (far)
                full = farFull;
            QVERIFY(!compact.IsNull());
            QVERIFY2(compact.Bytes() <= qMax(limit, TCompactBitmap::kMinBound),
                     qPrintable(u"%1 bytes for %2"_s.arg(compact.Bytes()).arg(limit)));
            QCOMPARE(compact.IsFull(), full);
            QCOMPARE(compact.Size(), bitmap.size());
            QCOMPARE(compact.DeviceIndependentSize(), bitmap.deviceIndependentSize());
            const QImage back = compact.Decode();
            QCOMPARE(back.size(), bitmap.size());
            QCOMPARE(back.devicePixelRatio(), bitmap.devicePixelRatio());
            QCOMPARE(back.format(), bitmap.format());
            QCOMPARE(back.bytesPerLine(), bitmap.bytesPerLine());
            if (full)
                QVERIFY(peakSignalToNoise(bitmap, back) >= 40.0);
        }
    }

    // A folder of fine grain far over the pixel budget: the compact forms
    // stay within theirs. Far entries are below full quality when full
    // quality does not fit their share, or when the folder at full quality
    // would outweigh the pixel budget anyway (made in one pass then). After
    // each jump the first paint draws every tile shown from memory, and soon
    // after each is the file's own thumbnail again, read afresh only for
    // entries near the view.
    void bigFolderOfNoiseStaysWithinItsBudgetAndSharpensOnSight_data()
    {
        QTest::addColumn<qint64>("perEntry"); // of the compact budget; 0: the default
        QTest::addColumn<int>("pixelBudget"); // in thumbnails
        // Noise of this size is kept at full quality in about half its
        // pixels' bytes: more than 20 thumbnails for the folder, less than 200.
        QTest::addColumn<bool>("fits");
        QTest::newRow("far below full quality") << qint64(700) << 20 << false;
        QTest::newRow("held all compact, far forms in one pass") << qint64(0) << 20 << false;
        QTest::newRow("room for full quality") << qint64(0) << 200 << true;
    }

    void bigFolderOfNoiseStaysWithinItsBudgetAndSharpensOnSight()
    {
        QFETCH(qint64, perEntry);
        QFETCH(int, pixelBudget);
        QFETCH(bool, fits);
        testing::TempHome home;
        const int n = 240;
        for (int i = 0; i < n; ++i)
            QVERIFY(noise(100, 75, quint32(1000 + i)).save(home.pictures() + u"/n%1.png"_s.arg(i, 3, 10, QLatin1Char('0'))));
        const qint64 oneBitmap = 100 * 75 * 4;
        TBudget budget(pixelBudget * oneBitmap);
        TCompactBudget far(qint64(n) * perEntry);
        const qint64 compactBudget = TBitmapList::CompactBudget();
        // The session cache, too small for the folder, keeps to its budget:
        // pixels the view holds below full quality do not wait there for
        // forms the view did not make.
        struct TCacheBudget {
            TCacheBudget()
            {
                TThumbnailCache::Instance().Clear();
                TThumbnailCache::SetBudgetsForTesting(30 * 100 * 75 * 4, 4 * 100 * 75 * 4);
            }
            ~TCacheBudget() { TThumbnailCache::SetBudgetsForTesting(0, 0); }
        } cacheBudget;

        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        TThumbnails *view = form.Thumbnails1;
        form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(0));
        QVERIFY(testing::waitForLoad(view));
        QVERIFY(testing::waitForLoadThreads());
        QCOMPARE(view->Count(), n);
        const TBitmapList &list = view->Bitmaps();
        QVERIFY2(list.CompactBytes() <= compactBudget,
                 qPrintable(u"%1 bytes held compact, budget %2"_s.arg(list.CompactBytes()).arg(compactBudget)));
        if (perEntry > 0) {
            const qint64 cacheAlone = TThumbnailCache::Instance().Stats().AloneBytes;
            QVERIFY2(cacheAlone <= TThumbnailCache::Budget(), qPrintable(QString::number(cacheAlone)));
        }
        // From here on the cache has room, so that what is read again is the
        // file's own thumbnail, not one kept compact.
        TThumbnailCache::SetBudgetsForTesting(0, 0);
        // What is not compact fits the pixel budget.
        qint64 pixelsOnly = 0;
        for (int i = 0; i < n; ++i)
            if (!list.IsCompact(size_t(i)))
                pixelsOnly += view->Bitmap(i)->sizeInBytes();
        QVERIFY2(pixelsOnly <= TBitmapList::PixelBudget(), qPrintable(QString::number(pixelsOnly)));
        // Within the budget every entry is as near the file's as full
        // quality asks, and none is read again.
        QCOMPARE(list.IsFullQuality(size_t(n - 1)), fits);
        if (fits) {
            for (int i = 0; i < n; i += 7)
                QVERIFY(peakSignalToNoise(decoding::decodeThumbnail(view->Files().at(i), 100), *view->Bitmap(i)) >= 40.0);
        }

        QScrollBar *bar = form.FramedVertScrollBox1->verticalScrollBar();
        QWidget *viewport = form.FramedVertScrollBox1->viewport();
        QVERIFY(view->height() > 6 * viewport->height());
        const int top = bar->maximum();
        int blurredShown = 0;
        for (const int value : {top, top / 2, top / 5, 0, top * 3 / 4}) {
            const qint64 readsBefore = view->SharpenReads();
            bar->setValue(value);
            const std::vector<TRectF> rects = view->CalcThumbRects();
            QList<int> shown;
            for (int i = 0; i < n; ++i) {
                const TRectF &r = rects[size_t(i)];
                if (viewport->rect().contains(QRect(int(r.Left), int(r.Top), 100, 75).translated(view->pos())))
                    shown << i;
            }
            QVERIFY(shown.size() >= 12);
            for (int i : shown)
                blurredShown += list.IsFullQuality(size_t(i)) ? 0 : 1;
            // The first paint: each tile from memory, nothing left blank.
            view->repaint();
            QString differ = tilesDiffer(testing::onScreen(&form, viewport), rects, view->pos(), shown,
                                         [&](int i) { return *view->Bitmap(i); });
            QVERIFY2(differ.isEmpty(), qPrintable(differ));
            if (fits) {
                QCOMPARE(view->SharpenReads(), qint64(0));
                continue;
            }
            // Then sharp: the file's own thumbnail, on screen.
            QVERIFY(testing::waitUntil([&] {
                return std::all_of(shown.begin(), shown.end(), [&](int i) { return list.IsFullQuality(size_t(i)); });
            }));
            view->repaint();
            differ = tilesDiffer(testing::onScreen(&form, viewport), rects, view->pos(), shown,
                                 [&](int i) { return *view->Bitmap(i); });
            QVERIFY2(differ.isEmpty(), qPrintable(differ));
            for (int i : shown)
                QVERIFY(peakSignalToNoise(decoding::decodeThumbnail(view->Files().at(i), 100), *view->Bitmap(i)) >= 40.0);
            // Read again: only entries near the view.
            QVERIFY(testing::waitUntil([&] { return TThumbnails::LoadThreads().activeThreadCount() == 0; }));
            QCoreApplication::processEvents();
            const qint64 reads = view->SharpenReads() - readsBefore;
            QVERIFY2(reads <= qint64(list.NearEnd() - list.NearBegin()),
                     qPrintable(u"%1 read, %2 near"_s.arg(reads).arg(list.NearEnd() - list.NearBegin())));
            QVERIFY(list.CompactBytes() <= compactBudget);
        }
        QCOMPARE(blurredShown > 0, !fits);
    }

    // A folder far over a small budget: every entry is made, in order, with
    // its events; far ones are compact; and wherever the box is scrolled to,
    // the paint that shows a thumbnail draws it, at its place and size.
    void scrollingDrawsEveryVisibleThumbnail()
    {
        testing::TempHome home;
        const int n = 360;
        for (int i = 0; i < n; ++i)
            QVERIFY(testing::makePicture(home.pictures() + u"/s%1.png"_s.arg(i, 3, 10, QLatin1Char('0')), 100, 75,
                                         nullptr, bodyOf(i)));
        const qint64 oneBitmap = 100 * 75 * 4;
        TBudget budget(20 * oneBitmap);

        TForm1 form;
        QStringList events;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        TThumbnails *view = form.Thumbnails1;
        const TPageCountEvent host = view->OnLoadFile();
        view->SetOnLoadFile([&](QObject *sender, int32_t cnt) {
            events << QString::number(cnt);
            host(sender, cnt);
        });
        form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(0));
        QVERIFY(testing::waitForLoad(view));
        QVERIFY(testing::waitForLoadThreads());

        QCOMPARE(view->Count(), n);
        QStringList expected;
        for (int k = 1; k <= n; ++k)
            expected << QString::number(k);
        QCOMPARE(events, expected);
        const TBitmapList &list = view->Bitmaps();
        QCOMPARE(list.FullBytes(), n * oneBitmap);
        // The listing's order is the file system's: each entry's colour goes by its name.
        QList<QColor> body;
        for (int i = 0; i < n; ++i) {
            QVERIFY(list.IsCompact(size_t(i)));
            const QString name = view->Caption(i)->text();
            QCOMPARE(view->Files().at(i), home.pictures() + u"/"_s + name);
            body << bodyOf(name.mid(1, 3).toInt());
        }
        // Pixels only near the view, and at most a quarter of the budget
        // of others read lately.
        const auto heldNearOnly = [&] {
            const qint64 nearBytes = qint64(list.NearEnd() - list.NearBegin()) * oneBitmap;
            return list.PixelBytes() <= nearBytes + 20 * oneBitmap / 4 + oneBitmap && list.NearEnd() < size_t(n);
        };
        QVERIFY(heldNearOnly());
        QVERIFY(!list.HasPixels(size_t(n - 1)));

        QScrollBar *bar = form.FramedVertScrollBox1->verticalScrollBar();
        QWidget *viewport = form.FramedVertScrollBox1->viewport();
        QVERIFY(view->height() > 8 * viewport->height());
        int restoredByPaint = 0;
        const int top = bar->maximum();
        for (const int value : {top, top / 2, top / 7, top * 5 / 6, 0, top / 3, top - viewport->height() / 2}) {
            bar->setValue(value);
            // The next paint, with nothing in between: no idle time to restore.
            const std::vector<TRectF> rects = view->CalcThumbRects();
            QList<int> shown;
            const QRect seen = viewport->rect();
            for (int i = 0; i < n; ++i) {
                const TRectF &r = rects[size_t(i)];
                const QRect tile = QRect(int(r.Left), int(r.Top), 100, 75).translated(view->pos());
                if (seen.contains(tile))
                    shown << i;
            }
            QVERIFY(shown.size() >= 12);
            for (int i : shown)
                restoredByPaint += list.HasPixels(size_t(i)) ? 0 : 1;
            view->repaint();
            const QImage shot = testing::onScreen(&form, viewport);
            for (int i : shown) {
                const TRectF &r = rects[size_t(i)];
                const QPoint at = QPoint(int(r.Left), int(r.Top)) + view->pos();
                // Body below the caption, and the blue and yellow corners.
                const QList<std::pair<QPoint, QColor>> samples{{at + QPoint(50, 40), body[i]},
                                                               {at + QPoint(10, 68), Qt::blue},
                                                               {at + QPoint(89, 68), Qt::yellow}};
                for (const auto &[point, colour] : samples)
                    QVERIFY2(nearColour(shot.pixel(point), colour, 12),
                             qPrintable(u"entry %1 at bar %2, (%3,%4): %5, want %6"_s.arg(i).arg(value).arg(point.x())
                                            .arg(point.y()).arg(colourName(shot.pixel(point)), colourName(colour))));
                // Nothing beyond its right edge but the margin.
                QVERIFY(!nearColour(shot.pixel(at + QPoint(104, 40)), body[i], 30));
            }
            QCoreApplication::processEvents(); // idle: the margin comes back
        }
        QVERIFY2(restoredByPaint > 0, "every tile shown was ready beforehand: the test shows nothing");
        bar->setValue(top / 2);
        view->repaint();
        QCoreApplication::processEvents();
        QVERIFY(list.NearBegin() > 0);
        QVERIFY(heldNearOnly());
    }
};

FOTRA_TEST_MAIN(TestCompact)
#include "tst_compact.moc"
