// Thumbnail sizes to the pixel: the longer side becomes the box, the shorter
// one is rounded down from the picture's own sides (upright, after EXIF
// orientation), whichever decoder made it and whatever reduced scale it
// decoded at, and a thumbnail kept compact comes back at that size too.
#include "BitmapList.h"
#include "HandMadePictures.h"
#include "TestSupport.h"
#include "Thumbnails.h"
#include "codec.h"
#include "jpeg_dc.h"
#include "native_path.h"

#include <QThreadPool>

#include <optional>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

enum class Kind { Png, Bmp, Tiff, JpegBaseline, JpegProgressiveDc, JpegProgressiveLibjpeg };

struct Picture {
    QSize size; // as stored
    int orientation = 1;
};

QList<Picture> awkwardSizes()
{
    return {
        {{1000, 333}}, {{1920, 1080}}, {{1600, 1000}}, {{1001, 333}}, // the common aspect ratios, one off
        {{997, 991}}, {{1009, 211}}, {{211, 1009}},                   // primes
        {{1, 500}}, {{701, 1}}, {{3001, 2}},                          // a line; a side that rounds to nothing
        {{77, 45}}, {{350, 349}}, {{351, 350}},                       // around the box
        {{1021, 767}}, {{523, 797}},                                  // sides not multiples of 8
    };
}

QList<Picture> picturesOf(Kind kind)
{
    switch (kind) {
    case Kind::Png:
    case Kind::Bmp:
    case Kind::Tiff: return awkwardSizes();
    case Kind::JpegBaseline:
        return awkwardSizes() + QList<Picture>{{{1000, 333}, 6}, {{1021, 767}, 8}, {{1001, 333}, 5}, {{1920, 1080}, 3}};
    case Kind::JpegProgressiveDc:
        // At least eight times the box on both sides at every slider size,
        // so that the DC decoder takes each one.
        return {{{2999, 1999}}, {{3001, 1001}}, {{2803, 2801}}, {{2999, 1999}, 6}, {{3001, 1001}, 8}, {{2803, 2801}, 5}};
    case Kind::JpegProgressiveLibjpeg:
        // Under eight times the box (the DC decoder's scale) at every slider size.
        return {{{799, 333}}, {{777, 555}}, {{1, 500}}, {{701, 1}}, {{77, 45}}, {{351, 350}},
                {{777, 555}, 6}, {{523, 797}, 8}, {{799, 333}, 7}};
    }
    return {};
}

// The rule, from the picture's own sides.
QSize expectedSize(const Picture &p, int box)
{
    const QSize upright = p.orientation >= 5 ? p.size.transposed() : p.size;
    const int w = upright.width(), h = upright.height();
    if (w <= box && h <= box)
        return upright;
    if (w >= h)
        return QSize(box, qMax(1, h * box / w));
    return QSize(qMax(1, w * box / h), box);
}

QByteArray encoded(Kind kind, const Picture &p)
{
    // Detail everywhere, so that no encoder takes a shortcut on flat areas.
    QImage image = testing::cornerPattern(p.size.width(), p.size.height()).convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if ((x * 7 + y * 13) % 11 < 3)
                line[x] = qRgb((x * 5) & 255, (y * 3) & 255, (x + y) & 255);
    }
    switch (kind) {
    case Kind::Png: return testing::encodedPicture(image, "png");
    case Kind::Bmp: return testing::encodedPicture(image, "bmp");
    case Kind::Tiff: return testing::encodedPicture(image, "tiff");
    case Kind::JpegBaseline: return testing::withExifOrientation(testing::encodedPicture(image, "jpeg"), p.orientation);
    case Kind::JpegProgressiveDc:
        // Grey: one component, which has a DC value for every 8 x 8 pixels.
        return testing::withExifOrientation(
            testing::encodedPicture(image.convertToFormat(QImage::Format_Grayscale8), "jpeg", true), p.orientation);
    case Kind::JpegProgressiveLibjpeg:
        return testing::withExifOrientation(testing::encodedPicture(image, "jpeg", true), p.orientation);
    }
    return {};
}

QString extensionOf(Kind kind)
{
    switch (kind) {
    case Kind::Png: return u"png"_s;
    case Kind::Bmp: return u"bmp"_s;
    case Kind::Tiff: return u"tif"_s;
    default: return u"jpg"_s;
    }
}

const QList<Kind> kAllKinds{Kind::Png, Kind::Bmp, Kind::Tiff, Kind::JpegBaseline, Kind::JpegProgressiveDc,
                            Kind::JpegProgressiveLibjpeg};

struct TBudget {
    explicit TBudget(qint64 bytes) { TBitmapList::SetPixelBudgetForTesting(bytes); }
    ~TBudget() { TBitmapList::SetPixelBudgetForTesting(0); }
};

} // namespace

Q_DECLARE_METATYPE(QList<Kind>)

class TestThumbnailSize : public QObject {
    Q_OBJECT
    QTemporaryDir FDir;

    struct File {
        QString path;
        Kind kind;
        Picture picture;
    };
    QList<File> FFiles;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(FDir.isValid());
        for (const Kind kind : kAllKinds)
            for (const Picture &p : picturesOf(kind)) {
                const QString path = FDir.filePath(u"k%1-%2x%3-o%4.%5"_s.arg(int(kind))
                                                       .arg(p.size.width())
                                                       .arg(p.size.height())
                                                       .arg(p.orientation)
                                                       .arg(extensionOf(kind)));
                const QByteArray bytes = encoded(kind, p);
                QVERIFY2(!bytes.isEmpty(), qPrintable(path));
                if (kind == Kind::JpegBaseline || kind == Kind::JpegProgressiveDc || kind == Kind::JpegProgressiveLibjpeg) {
                    // The frame marker: baseline or progressive.
                    const QByteArray frame = kind == Kind::JpegBaseline ? "\xFF\xC0" : "\xFF\xC2";
                    QVERIFY2(bytes.contains(frame), qPrintable(path));
                }
                QVERIFY(testing::writeFile(path, bytes));
                FFiles.push_back({path, kind, p});
            }
    }

    void cleanup() { QVERIFY(TThumbnails::LoadThreads().waitForDone(30000)); }

    // The table below means what it says only if each JPEG takes the path
    // its kind names; the helpers run the same codecs, here called directly.
    void eachJpegTakesItsPath()
    {
        for (const File &f : std::as_const(FFiles)) {
            if (f.kind != Kind::JpegProgressiveDc && f.kind != Kind::JpegProgressiveLibjpeg && f.kind != Kind::JpegBaseline)
                continue;
            for (int box = 100; box <= 350; box += 50) {
                const int fd = ::open(QFile::encodeName(f.path).constData(), O_RDONLY | O_CLOEXEC);
                QVERIFY(fd >= 0);
                const int before = decoding::jpegDcThumbnails();
                const QImage image = decoding::decodeJpeg(fd, box);
                ::close(fd);
                const bool dc = decoding::jpegDcThumbnails() > before;
                const QString what = u"%1 at %2"_s.arg(platform::lastComponent(f.path)).arg(box);
                QVERIFY2(dc == (f.kind == Kind::JpegProgressiveDc), qPrintable(what));
                QVERIFY2(image.size() == expectedSize(f.picture, box), qPrintable(what));
            }
        }
    }

    void sizesFromThePicturesOwnSides_data()
    {
        QTest::addColumn<QList<Kind>>("kinds");
        QTest::addColumn<bool>("compact"); // kept compact, read back
        QTest::newRow("png") << QList<Kind>{Kind::Png} << false;
        QTest::newRow("bmp") << QList<Kind>{Kind::Bmp} << false;
        QTest::newRow("tiff") << QList<Kind>{Kind::Tiff} << false;
        QTest::newRow("jpeg, libjpeg's scales") << QList<Kind>{Kind::JpegBaseline} << false;
        QTest::newRow("progressive jpeg, DC decoder") << QList<Kind>{Kind::JpegProgressiveDc} << false;
        QTest::newRow("progressive jpeg, libjpeg") << QList<Kind>{Kind::JpegProgressiveLibjpeg} << false;
        QTest::newRow("every kind, kept compact") << kAllKinds << true;
    }
    void sizesFromThePicturesOwnSides()
    {
        QFETCH(QList<Kind>, kinds);
        QFETCH(bool, compact);
        // Every thumbnail over budget: all of them go compact.
        std::optional<TBudget> budget;
        if (compact)
            budget.emplace(1);
        QList<File> files;
        for (const File &f : std::as_const(FFiles))
            if (kinds.contains(f.kind))
                files << f;
        TThumbnails view;
        for (const File &f : std::as_const(files))
            view.Files() << f.path;
        for (int box = 100; box <= 350; box += 50) {
            if (box == view.ThumbnailSize())
                view.Execute();
            else
                view.SetThumbnailSize(box);
            QVERIFY(testing::waitForLoad(&view));
            QVERIFY(testing::waitForLoadThreads()); // compact forms still on their way
            QCOMPARE(view.Count(), files.size());
            int compacted = 0;
            for (int i = 0; i < files.size(); ++i) {
                const QString what = u"%1 at %2"_s.arg(platform::lastComponent(files[i].path)).arg(box);
                const QSize want = expectedSize(files[i].picture, box);
                compacted += view.Bitmaps().IsCompact(size_t(i));
                const TBitmapSize &logical = view.Bitmaps().Sizes()[size_t(i)];
                QVERIFY2(logical.Present, qPrintable(what));
                const QImage *bmp = view.Bitmap(i);
                QVERIFY2(bmp, qPrintable(what));
                const auto text = [](QSizeF s) { return u"%1x%2"_s.arg(s.width()).arg(s.height()); };
                QVERIFY2(bmp->size() == want && QSizeF(logical.Width, logical.Height) == QSizeF(want),
                         qPrintable(u"%1: %2 (laid out as %3), want %4"_s.arg(what, text(bmp->size()),
                                                                               text(QSizeF(logical.Width, logical.Height)),
                                                                               text(want))));
            }
            QCOMPARE(compacted > 0, compact);
        }
    }
};

FOTRA_TEST_MAIN(TestThumbnailSize)
#include "tst_thumbnail_size.moc"
