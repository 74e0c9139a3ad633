// PNG thumbnails through the view and whole pictures through the helpers:
// every colour type and bit depth, palettes with transparency, interlaced
// or not, metadata chunks in the way. Each thumbnail stays the picture Qt's
// own reader gives scaled down smoothly; each whole picture is that picture
// exactly. An interlaced thumbnail is made from its first passes, so a file
// cut off after them still gives it while the whole picture fails.
#include "HandMadePictures.h"
#include "TestSupport.h"
#include "Thumbnails.h"
#include "codec.h"
#include "decoding.h"
#include "error.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QRadialGradient>
#include <QRandomGenerator>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

using namespace testing;

namespace {

// Shapes, a band of fine stripes (the worst case of sampling) and grain, with
// an alpha that varies across the picture.
QImage detailed(int w, int h, quint32 seed)
{
    QImage image(w, h, QImage::Format_ARGB32);
    QRandomGenerator rng(seed);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient bg(0, 0, w, h);
        bg.setColorAt(0, QColor(30, 90, 160));
        bg.setColorAt(1, QColor(220, 170, 60));
        p.fillRect(image.rect(), bg);
        for (int i = 0; i < 12; ++i) {
            const QPointF c(rng.bounded(w), rng.bounded(h));
            QRadialGradient g(c, 10 + rng.bounded(std::max(w, h) / 3 + 1));
            g.setColorAt(0, QColor::fromRgb(rng.bounded(256), rng.bounded(256), rng.bounded(256)));
            g.setColorAt(1, QColor::fromRgb(rng.bounded(256), rng.bounded(256), rng.bounded(256)));
            p.setBrush(g);
            p.setPen(QPen(Qt::black, 1 + w / 300));
            p.drawEllipse(c, 5 + rng.bounded(w / 4 + 1), 5 + rng.bounded(h / 4 + 1));
        }
        for (int x = w / 3; x < w / 2; x += 3) // stripes one pixel wide
            p.fillRect(x, h / 4, 1, h / 2, Qt::white);
    }
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int n = int(rng.bounded(25)) - 12;
            const QRgb c = line[x];
            const int alpha = 255 - (x * 7 + y * 3) * 255 / std::max(1, 7 * w + 3 * h);
            line[x] = qRgba(std::clamp(qRed(c) + n, 0, 255), std::clamp(qGreen(c) + n, 0, 255),
                            std::clamp(qBlue(c) + n, 0, 255), alpha);
        }
    }
    return image;
}

QByteArray gammaAndIcc()
{
    QByteArray gama;
    gama.append('\0').append('\0').append(char(0xB1)).append(char(0x8F)); // 1/2.2
    // A profile that is nonsense: it is skipped, never parsed.
    return pngChunk("gAMA", gama) + pngChunk("iCCP", QByteArray("junk\0\0", 6) + QByteArray(3000, 'x')) +
           pngChunk("tEXt", QByteArray("Comment\0", 8) + QByteArray(500, 'y'));
}

struct Case {
    const char *name;
    QSize size;
    int colourType, depth;
    bool interlaced;
    bool keyed = false;
    bool metadata = false;
    QByteArray filters = {}; // the rows' filter types in turn; 0 to 4 if empty
};

// Runs of one to nine Paeth rows between rows of the other filters.
QByteArray paethRuns()
{
    QByteArray types;
    for (int run = 1; run <= 9; ++run)
        types += QByteArray(run, '\4') + char(run % 4);
    return types;
}

const QList<Case> &cases()
{
    static const QList<Case> list = {
        {"rgb8", {1200, 900}, 2, 8, false},
        {"rgb8-interlaced", {1200, 900}, 2, 8, true},
        {"rgba8", {1000, 700}, 6, 8, false},
        {"rgba8-interlaced", {1000, 700}, 6, 8, true},
        {"rgba16", {640, 480}, 6, 16, false},
        {"rgba16-interlaced", {640, 480}, 6, 16, true},
        // Qt's reader gives 16-bit files with a transparent colour alpha
        // of its own making, so the keyed rows are of 8 bits.
        {"rgb8-keyed", {500, 333}, 2, 8, false, true},
        {"rgb8-keyed-interlaced", {777, 555}, 2, 8, true, true},
        {"grey1", {800, 600}, 0, 1, false},
        {"grey2-interlaced", {800, 600}, 0, 2, true},
        {"grey4", {401, 299}, 0, 4, false},
        {"grey8-keyed", {600, 400}, 0, 8, false, true},
        {"grey16-interlaced", {600, 400}, 0, 16, true},
        {"grey-alpha8", {700, 500}, 4, 8, false},
        {"grey-alpha16-interlaced", {700, 500}, 4, 16, true},
        {"palette1", {900, 300}, 3, 1, false},
        {"palette2-interlaced", {300, 900}, 3, 2, true},
        {"palette4", {513, 257}, 3, 4, false},
        {"palette8-transparent", {1024, 768}, 3, 8, false},
        {"palette8-transparent-interlaced", {1024, 768}, 3, 8, true},
        {"rgb8-metadata", {800, 450}, 2, 8, false, false, true},
        {"rgba8-metadata-interlaced", {800, 450}, 6, 8, true, false, true},
        {"strip-wide-interlaced", {3000, 5}, 2, 8, true},
        {"strip-tall", {3, 2000}, 6, 8, false},
        {"small-interlaced", {90, 60}, 6, 8, true},
        {"odd-interlaced", {7, 5}, 2, 16, true},
        {"large-interlaced", {3000, 2000}, 2, 8, true},
        {"rgb8-paeth-runs", {1201, 901}, 2, 8, false, false, false, paethRuns()},
        {"rgba8-paeth-runs", {999, 701}, 6, 8, false, false, false, paethRuns()},
        {"rgb8-paeth-runs-interlaced", {1201, 901}, 2, 8, true, false, false, paethRuns()},
        {"rgba8-paeth-runs-narrow", {5, 3000}, 6, 8, false, false, false, paethRuns()},
        {"rgb16-paeth-runs", {301, 201}, 2, 16, false, false, false, paethRuns()},
        // 600 rows to a thumbnail row at 100, past what 16-bit sums of bytes hold.
        {"rgb8-tall", {40, 60000}, 2, 8, false},
    };
    return list;
}

double psnr(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            for (const int d : {qRed(p[col]) - qRed(q[col]), qGreen(p[col]) - qGreen(q[col]),
                                qBlue(p[col]) - qBlue(q[col]), qAlpha(p[col]) - qAlpha(q[col])})
                sum += d * d;
    }
    const double mse = sum / (4.0 * x.width() * x.height());
    return mse == 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The largest difference of any channel, premultiplied.
int largestDifference(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int worst = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = reinterpret_cast<const QRgb *>(x.constScanLine(row))[col];
            const QRgb q = reinterpret_cast<const QRgb *>(y.constScanLine(row))[col];
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return worst;
}

// Each pixel of `target` the mean of the area of `picture` it covers,
// premultiplied and rounded, in whole numbers: a source pixel's share of a
// target pixel in each direction counts in 1/source length.
QImage areaAverage(const QImage &picture, QSize target)
{
    const QImage src = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const qint64 sw = src.width(), sh = src.height(), tw = target.width(), th = target.height();
    std::vector<qint64> sum(size_t(tw * th * 4), 0);
    // Source pixel i of n covers [i * t, (i + 1) * t); target pixel k [k * n, (k + 1) * n).
    const auto overlap = [](qint64 i, qint64 k, qint64 n, qint64 t) {
        return std::max<qint64>(0, std::min((i + 1) * t, (k + 1) * n) - std::max(i * t, k * n));
    };
    for (qint64 y = 0; y < sh; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(src.constScanLine(int(y)));
        for (qint64 ty = y * th / sh; ty <= std::min(th - 1, ((y + 1) * th - 1) / sh); ++ty) {
            const qint64 wy = overlap(y, ty, sh, th);
            for (qint64 x = 0; x < sw; ++x)
                for (qint64 tx = x * tw / sw; tx <= std::min(tw - 1, ((x + 1) * tw - 1) / sw); ++tx) {
                    const qint64 w = wy * overlap(x, tx, sw, tw);
                    qint64 *o = sum.data() + size_t((ty * tw + tx) * 4);
                    o[0] += w * qBlue(line[x]);
                    o[1] += w * qGreen(line[x]);
                    o[2] += w * qRed(line[x]);
                    o[3] += w * qAlpha(line[x]);
                }
        }
    }
    QImage out(target, QImage::Format_ARGB32_Premultiplied);
    const qint64 whole = sw * sh;
    for (qint64 i = 0; i < tw * th; ++i) {
        const qint64 *o = sum.data() + size_t(i * 4);
        const auto mean = [&](int c) { return int((2 * o[c] + whole) / (2 * whole)); };
        reinterpret_cast<QRgb *>(out.scanLine(int(i / tw)))[i % tw] = qRgba(mean(2), mean(1), mean(0), mean(3));
    }
    return out;
}

// What Qt's own reader (libpng) makes of the file.
QImage reference(const QString &path)
{
    QImageReader reader(path, "png");
    return reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The least PSNR of a thumbnail against the whole picture scaled smoothly,
// or for an interlaced file read in part, against the samples of the passes
// it read, each standing for its cell, scaled smoothly.
constexpr double kLeastPsnr = 40;
// Sampling leaves noise and fine patterns unaveraged: what an interlaced
// thumbnail keeps at least of the whole picture (palette8's transparency
// is noise of full amplitude).
constexpr double kLeastSampledPsnr = 20;

// The spacing of the samples an interlaced thumbnail is made of: that of
// the first passes that give four samples per thumbnail pixel each way.
QSize sampleSpacing(QSize source, QSize thumb)
{
    const int across[7] = {8, 4, 4, 2, 2, 1, 1}, down[7] = {8, 8, 4, 4, 2, 2, 1};
    for (int k = 0; k < 7; ++k)
        if ((source.width() + across[k] - 1) / across[k] >= 4 * thumb.width()
            && (source.height() + down[k] - 1) / down[k] >= 4 * thumb.height())
            return {across[k], down[k]};
    return {1, 1};
}

// Every pixel replaced by the sample of its cell.
QImage sampled(const QImage &whole, QSize spacing)
{
    QImage out(whole.size(), whole.format());
    for (int y = 0; y < whole.height(); ++y)
        for (int x = 0; x < whole.width(); ++x)
            out.setPixel(x, y, whole.pixel(x - x % spacing.width(), y - y % spacing.height()));
    return out;
}

} // namespace

class TestPng : public QObject {
    Q_OBJECT

    QTemporaryDir FDir;
    QStringList FFiles;
    QHash<int, QList<QImage>> FThumbs; // by size, in file order

    QString path(const QString &name) const { return FDir.path() + "/" + name; }

    static QByteArray bytesOf(const Case &c)
    {
        return pngOf(detailed(c.size.width(), c.size.height(), quint32(c.size.width() * 31 + c.colourType)), c.colourType,
                     c.depth, c.interlaced, c.metadata ? gammaAndIcc() : QByteArray(), c.keyed, c.filters);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(FDir.isValid());
        for (const Case &c : cases()) {
            FFiles << path(QString::fromLatin1(c.name) + ".png");
            QVERIFY(writeFile(FFiles.last(), bytesOf(c)));
        }
        // The real view loads the folder at two sizes.
        TThumbnails view;
        view.resize(800, 600);
        view.Files() = FFiles;
        for (const int size : {100, 350}) {
            if (view.ThumbnailSize() == size)
                view.Execute();
            else
                view.SetThumbnailSize(size);
            QVERIFY(waitForLoad(&view, 300000));
            QCOMPARE(view.Count(), FFiles.size());
            for (int i = 0; i < view.Count(); ++i)
                FThumbs[size] << (view.Bitmap(i) ? *view.Bitmap(i) : QImage());
        }
    }

    void thumbnailsAreThePictureScaledDown_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("size");
        for (const int size : {100, 350})
            for (int i = 0; i < cases().size(); ++i)
                QTest::addRow("%s at %d", cases()[i].name, size) << i << size;
    }

    // The quality table: each row prints its PSNR.
    void thumbnailsAreThePictureScaledDown()
    {
        QFETCH(int, index);
        QFETCH(int, size);
        const QImage whole = reference(FFiles[index]);
        QVERIFY(!whole.isNull());
        const QImage &thumb = FThumbs[size][index];
        QVERIFY2(!thumb.isNull(), "no thumbnail");
        QCOMPARE(thumb.size(), decoding::fitIntoBox(whole.size(), size));
        const double db = psnr(thumb, decoding::fitImage(whole, size));
        const QSize spacing = cases()[index].interlaced && thumb.size() != whole.size() ? sampleSpacing(whole.size(), thumb.size()) : QSize(1, 1);
        if (spacing == QSize(1, 1)) {
            qInfo("%s at %d: %dx%d, %.1f dB", cases()[index].name, size, thumb.width(), thumb.height(), db);
            QVERIFY2(db >= kLeastPsnr, qPrintable(QStringLiteral("%1 dB").arg(db, 0, 'f', 1)));
            return;
        }
        const double ofSamples = psnr(thumb, decoding::fitImage(sampled(whole, spacing), size));
        qInfo("%s at %d: %dx%d from samples %dx%d apart, %.1f dB (of those samples %.1f dB)", cases()[index].name, size,
              thumb.width(), thumb.height(), spacing.width(), spacing.height(), db, ofSamples);
        QVERIFY2(ofSamples >= kLeastPsnr, qPrintable(QStringLiteral("%1 dB").arg(ofSamples, 0, 'f', 1)));
        QVERIFY2(db >= kLeastSampledPsnr, qPrintable(QStringLiteral("%1 dB").arg(db, 0, 'f', 1)));
    }

    void thumbnailsAreTheAreaAverage_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("size");
        for (const int size : {100, 350})
            for (int i = 0; i < cases().size(); ++i)
                if (!cases()[i].interlaced && cases()[i].depth <= 8)
                    QTest::addRow("%s at %d", cases()[i].name, size) << i << size;
    }

    // Every source pixel counted once, with its share of each thumbnail
    // pixel, straight from the helper.
    void thumbnailsAreTheAreaAverage()
    {
        QFETCH(int, index);
        QFETCH(int, size);
        const QImage whole = reference(FFiles[index]);
        QVERIFY(!whole.isNull());
        const QImage thumb = decoding::decodeThumbnail(FFiles[index], size);
        const QSize target = decoding::fitIntoBox(whole.size(), size);
        QCOMPARE(thumb.size(), target);
        const int worst = largestDifference(thumb, target == whole.size() ? whole : areaAverage(whole, target));
        QVERIFY2(worst <= 1, qPrintable(QString::number(worst)));
    }

    void wholePicturesAreExact_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < cases().size(); ++i)
            QTest::newRow(cases()[i].name) << i;
    }

    // Through the helpers, as the copy command decodes.
    void wholePicturesAreExact()
    {
        QFETCH(int, index);
        const QImage expected = reference(FFiles[index]);
        QImage whole;
        try {
            whole = decoding::decodeWhole(FFiles[index]);
        } catch (const platform::Error &e) {
            QFAIL(qPrintable(e.message()));
        }
        QCOMPARE(whole.size(), expected.size());
        // Qt premultiplies 16-bit samples before it rounds them to 8 bits.
        const int worst = largestDifference(whole, expected);
        QVERIFY2(worst <= (cases()[index].depth == 16 ? 1 : 0), qPrintable(QString::number(worst)));
    }

    // An interlaced thumbnail reads the first passes only: a file cut off
    // after them gives the same thumbnail, and the whole picture fails.
    void cutOffAfterTheFirstPasses_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("box");
        QTest::addColumn<int>("keptPercent");
        QTest::newRow("3000x2000 at 100, a third kept") << QSize(3000, 2000) << 100 << 33;
        QTest::newRow("3000x2000 at 350, two fifths kept") << QSize(3000, 2000) << 350 << 40;
    }

    void cutOffAfterTheFirstPasses()
    {
        QFETCH(QSize, size);
        QFETCH(int, box);
        QFETCH(int, keptPercent);
        const QByteArray file = pngOf(detailed(size.width(), size.height(), 7), 2, 8, true);
        const QString whole = path(QStringLiteral("whole-%1.png").arg(box)), cut = path(QStringLiteral("cut-%1.png").arg(box));
        QVERIFY(writeFile(whole, file));
        QVERIFY(writeFile(cut, file.left(file.size() * keptPercent / 100)));

        const QImage thumb = decoding::decodeThumbnail(whole, box);
        QCOMPARE(thumb.size(), decoding::fitIntoBox(size, box));
        QImage fromCut;
        try {
            fromCut = decoding::decodeThumbnail(cut, box);
        } catch (const platform::Error &e) {
            QFAIL(qPrintable(QStringLiteral("the cut file: ") + e.message()));
        }
        QCOMPARE(fromCut, thumb);
        QVERIFY_THROWS_EXCEPTION(platform::Error, decoding::decodeWhole(cut));
        QCOMPARE(decoding::decodeWhole(whole).size(), size);

        // The codec read no further than the first part of the file.
        const int fd = ::open(QFile::encodeName(whole).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(decoding::decodeFile(fd, box, decoding::PictureFormat::Png), thumb);
        const qint64 readUpTo = ::lseek(fd, 0, SEEK_CUR);
        ::close(fd);
        QVERIFY2(readUpTo <= file.size() * keptPercent / 100,
                 qPrintable(QStringLiteral("read %1 of %2 bytes").arg(readUpTo).arg(file.size())));
    }

    // The same file not interlaced has no early end: cut off, it fails as a
    // thumbnail too.
    void cutOffPlainFileFails()
    {
        const QByteArray file = pngOf(detailed(1600, 1200, 7), 2, 8, false);
        const QString cut = path(QStringLiteral("cut-plain.png"));
        QVERIFY(writeFile(cut, file.left(file.size() * 2 / 3)));
        QVERIFY_THROWS_EXCEPTION(platform::Error, decoding::decodeThumbnail(cut, 100));
        QVERIFY_THROWS_EXCEPTION(platform::Error, decoding::decodeWhole(cut));
    }
};

FOTRA_TEST_MAIN(TestPng)
#include "tst_png.moc"
