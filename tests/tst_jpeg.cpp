// Progressive JPEG thumbnails from their first scans: the decoder reads scans
// only until every coefficient the thumbnail's scale uses has come, and what
// it makes of them matches the whole picture scaled down. The files are
// written here with libjpeg, each with the scan script its case names.
#include "HandMadePictures.h"
#include "TestSupport.h"
#include "codec.h"
#include "error.h"
#include "jpeg_dc.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>

using namespace testing;

namespace {

enum class Colour { Grey, YCbCr, Rgb, Cmyk, AdobeCmyk, AdobeYcck };

// The scan scripts encoders write. Simple is libjpeg's own progression: DC
// of all components at half precision, then spectral bands and refinements.
enum class Script {
    Baseline,
    Simple,
    DcReversed,      // one DC scan per component, the last component first
    DcApproximation, // DC at half precision, its last bit after the AC scans
    LateDc,          // the first component's DC and AC before the others' DC;
                     // the DC's last bit comes last of all
};

struct Encoding {
    Colour colour = Colour::YCbCr;
    int lumaH = 2, lumaV = 2; // YCbCr only: 2x2 is 4:2:0, 2x1 4:2:2, 1x1 4:4:4
    int chromaH = 1, chromaV = 1;
    Script script = Script::Simple;
    int restartInterval = 0; // in MCUs
    bool arithmetic = false;
    int orientation = 1;
    QSize size{1600, 1200};
    int quality = 90;
};

int componentsOf(Colour colour) { return colour == Colour::Grey ? 1 : colour == Colour::YCbCr || colour == Colour::Rgb ? 3 : 4; }

std::vector<jpeg_scan_info> scanScript(Script script, int components)
{
    std::vector<jpeg_scan_info> scans;
    const auto add = [&](const QList<int> &in, int ss, int se, int ah, int al) {
        jpeg_scan_info scan{};
        scan.comps_in_scan = int(in.size());
        for (qsizetype k = 0; k < in.size(); ++k)
            scan.component_index[k] = in[k];
        scan.Ss = ss;
        scan.Se = se;
        scan.Ah = ah;
        scan.Al = al;
        scans.push_back(scan);
    };
    QList<int> all, colour;
    for (int c = 0; c < components; ++c) {
        all << c;
        if (c > 0)
            colour << c;
    }
    switch (script) {
    case Script::DcReversed:
        for (int c = components - 1; c >= 0; --c)
            add({c}, 0, 0, 0, 0);
        add({0}, 1, 5, 0, 0);
        for (const int c : colour)
            add({c}, 1, 63, 0, 0);
        add({0}, 6, 63, 0, 0);
        break;
    case Script::DcApproximation:
        add(all, 0, 0, 0, 1);
        for (const int c : all)
            add({c}, 1, 63, 0, 1);
        add(all, 0, 0, 1, 0);
        for (const int c : all)
            add({c}, 1, 63, 1, 0);
        break;
    case Script::LateDc:
        add({0}, 0, 0, 0, 1);
        add({0}, 1, 5, 0, 0);
        add({0}, 6, 63, 0, 0);
        if (!colour.isEmpty())
            add(colour, 0, 0, 0, 1);
        for (const int c : colour)
            add({c}, 1, 63, 0, 0);
        add(all, 0, 0, 1, 0);
        break;
    case Script::Baseline:
    case Script::Simple: break;
    }
    return scans;
}

struct WriteErrors {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

[[noreturn]] void writeFailed(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(reinterpret_cast<WriteErrors *>(cinfo->err)->jump, 1);
}

// libjpeg's part alone, for its longjmp: nothing here needs destroying.
bool compress(jpeg_compress_struct &cinfo, WriteErrors &errors, const Encoding &e, const JSAMPLE *samples,
              std::vector<jpeg_scan_info> &scans, unsigned char **out, unsigned long *size)
{
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = writeFailed;
    if (setjmp(errors.jump))
        return false;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, size);
    const int components = componentsOf(e.colour);
    cinfo.image_width = JDIMENSION(e.size.width());
    cinfo.image_height = JDIMENSION(e.size.height());
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    if (e.colour == Colour::AdobeYcck)
        jpeg_set_colorspace(&cinfo, JCS_YCCK);
    if (e.colour == Colour::Rgb)
        jpeg_set_colorspace(&cinfo, JCS_RGB);
    if (e.colour == Colour::Cmyk)
        cinfo.write_Adobe_marker = FALSE;
    if (e.colour == Colour::YCbCr) {
        cinfo.comp_info[0].h_samp_factor = e.lumaH;
        cinfo.comp_info[0].v_samp_factor = e.lumaV;
        for (const int c : {1, 2}) {
            cinfo.comp_info[c].h_samp_factor = e.chromaH;
            cinfo.comp_info[c].v_samp_factor = e.chromaV;
        }
    }
    jpeg_set_quality(&cinfo, e.quality, TRUE);
    cinfo.restart_interval = unsigned(e.restartInterval);
    cinfo.arith_code = e.arithmetic;
    if (e.script == Script::Simple) {
        jpeg_simple_progression(&cinfo);
    } else if (!scans.empty()) {
        cinfo.scan_info = scans.data();
        cinfo.num_scans = int(scans.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = size_t(e.size.width()) * size_t(components);
    while (cinfo.next_scanline < cinfo.image_height) {
        auto row = const_cast<JSAMPROW>(samples + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

// Gradients, soft shapes with hard edges and sensor-like noise: coefficients
// in every band, as a photo has.
QImage photoLike(QSize size, quint32 seed)
{
    quint32 state = seed * 2654435761u + 1;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const auto colour = [&] { return QColor(int(next() % 256), int(next() % 256), int(next() % 256)); };
    const int w = size.width(), h = size.height();
    QImage image(size, QImage::Format_RGB32);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient background(0, 0, w * 0.3, h);
        background.setColorAt(0, QColor(70, 130, 210));
        background.setColorAt(0.55, QColor(230, 200, 160));
        background.setColorAt(1, QColor(60, 90, 40));
        p.fillRect(image.rect(), background);
        for (int i = 0; i < 16; ++i) {
            const QPointF centre(next() % quint32(w), next() % quint32(h));
            const double rx = w * (0.03 + 0.2 * (next() % 100) / 100.0), ry = h * (0.03 + 0.2 * (next() % 100) / 100.0);
            QRadialGradient shade(centre, qMax(rx, ry));
            shade.setColorAt(0, colour());
            shade.setColorAt(1, colour());
            p.setBrush(shade);
            p.setPen(QPen(colour(), 1 + int(next() % 4)));
            p.drawEllipse(centre, rx, ry);
        }
    }
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const quint32 n = next();
            const int grain = int(n & 15) - 8, red = int(n >> 4 & 7) - 3, blue = int(n >> 7 & 7) - 3;
            const QRgb c = line[x];
            line[x] = qRgb(qBound(0, qRed(c) + grain + red, 255), qBound(0, qGreen(c) + grain, 255),
                           qBound(0, qBlue(c) + grain + blue, 255));
        }
    }
    return image;
}

QByteArray writeJpeg(const Encoding &e, quint32 seed = 1)
{
    const QImage picture = photoLike(e.size, seed);
    const int components = componentsOf(e.colour);
    std::vector<JSAMPLE> samples;
    samples.reserve(size_t(e.size.width()) * size_t(e.size.height()) * size_t(components));
    for (int y = 0; y < picture.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            const int r = qRed(line[x]), g = qGreen(line[x]), b = qBlue(line[x]);
            if (components == 1) {
                samples.push_back(JSAMPLE(qGray(line[x])));
            } else if (components == 3) {
                samples.insert(samples.end(), {JSAMPLE(r), JSAMPLE(g), JSAMPLE(b)});
            } else {
                // As Adobe stores it (inverted): colour over the brightest
                // channel, and that channel; plain CMYK stores the ink.
                const int k = qMax(1, qMax(r, qMax(g, b)));
                const bool adobe = e.colour != Colour::Cmyk;
                for (const int v : {r * 255 / k, g * 255 / k, b * 255 / k, k})
                    samples.push_back(JSAMPLE(adobe ? v : 255 - v));
            }
        }
    }
    std::vector<jpeg_scan_info> scans = scanScript(e.script, components);
    jpeg_compress_struct cinfo{};
    WriteErrors errors{};
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    const bool ok = compress(cinfo, errors, e, samples.data(), scans, &buffer, &size);
    jpeg_destroy_compress(&cinfo);
    QByteArray bytes = ok ? QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(size)) : QByteArray();
    std::free(buffer);
    return e.orientation != 1 && !bytes.isEmpty() ? withExifOrientation(bytes, e.orientation) : bytes;
}

// Where each scan's entropy-coded data ends: at the marker after it.
QList<qsizetype> scanEnds(const QByteArray &jpeg)
{
    const auto byte = [&](qsizetype i) { return uchar(jpeg[i]); };
    const auto endsData = [&](qsizetype i) {
        const uchar next = byte(i + 1);
        return byte(i) == 0xFF && next != 0 && !(next >= 0xD0 && next <= 0xD7);
    };
    QList<qsizetype> ends;
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && byte(at) == 0xFF && byte(at + 1) != 0xD9) {
        const bool scan = byte(at + 1) == 0xDA;
        at += 2 + (byte(at + 2) << 8 | byte(at + 3));
        if (!scan)
            continue;
        while (at + 1 < jpeg.size() && !endsData(at))
            ++at;
        ends << at;
    }
    return ends;
}

// `jpeg` up to `keep` bytes, then bytes that hold no marker up to its size.
QByteArray withGarbageFrom(const QByteArray &jpeg, qsizetype keep)
{
    QByteArray out = jpeg.left(keep);
    quint32 state = 12345;
    while (out.size() < jpeg.size()) {
        state = state * 1103515245u + 12345u;
        out.append(char((state >> 16) % 255)); // never 0xFF
    }
    return out;
}

double psnr(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int dr = qRed(p[col]) - qRed(q[col]), dg = qGreen(p[col]) - qGreen(q[col]),
                      db = qBlue(p[col]) - qBlue(q[col]);
            sum += dr * dr + dg * dg + db * db;
        }
    }
    const double mse = sum / (3.0 * x.width() * x.height());
    return mse == 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Decoded {
    QImage image;
    QString error;
    qint64 readUpTo = 0; // the file offset the decoder left
};

// As the helper decodes a file: from an open descriptor, at its start.
Decoded decode(const QString &path, int box)
{
    Decoded d;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        d.error = QStringLiteral("cannot open");
        return d;
    }
    try {
        d.image = decoding::decodeFile(fd, box, decoding::PictureFormat::Jpeg);
    } catch (const platform::Error &e) {
        d.error = e.message();
    }
    d.readUpTo = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);
    return d;
}

constexpr double kLeastPsnr = 38;

} // namespace

Q_DECLARE_METATYPE(Encoding)

class TestJpeg : public QObject {
    Q_OBJECT

    QTemporaryDir FDir;
    int FFiles = 0;

    QString save(const QByteArray &bytes)
    {
        const QString path = QStringLiteral("%1/%2.jpg").arg(FDir.path()).arg(++FFiles);
        return writeFile(path, bytes) ? path : QString();
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(FDir.isValid()); }

    // Every scale: 1600 x 1200 at 100 decodes at 1/8, at 350 at 1/4, at
    // 700 at 1/2 and at 1400 whole. Each thumbnail is held to the whole
    // picture scaled down the way thumbnails are, and to the thumbnail of
    // the same picture written as a baseline file: the same coefficients,
    // every one read at full precision, through the decoding this change
    // leaves alone.
    void thumbnailsMatchTheWholePictureScaledDown_data()
    {
        QTest::addColumn<Encoding>("encoding");
        QTest::addColumn<QList<int>>("againstWhole"); // the boxes held to the whole picture
        const QList<int> every{100, 350, 700, 1400};
        const auto row = [](const char *name, Encoding e, QList<int> againstWhole) { QTest::newRow(name) << e << againstWhole; };
        const Colour grey = Colour::Grey;
        // At 1/4 a 4:2:2 baseline file already gives 37.6 dB against the
        // whole picture.
        const QList<int> subsampledAcross{100, 700, 1400};
        row("baseline 4:2:0", {.script = Script::Baseline}, every);
        row("simple 4:2:0", {}, every);
        row("simple 4:2:2", {.lumaV = 1}, subsampledAcross);
        row("simple 4:4:4", {.lumaH = 1, .lumaV = 1}, every);
        row("simple grey", {.colour = grey}, every);
        row("dc-reversed 4:2:0", {.script = Script::DcReversed}, every);
        row("dc-reversed 4:2:2", {.lumaV = 1, .script = Script::DcReversed}, subsampledAcross);
        row("dc-reversed 4:4:4", {.lumaH = 1, .lumaV = 1, .script = Script::DcReversed}, every);
        row("dc-reversed grey", {.colour = grey, .script = Script::DcReversed}, every);
        row("dc-approximation 4:2:0", {.script = Script::DcApproximation}, every);
        row("dc-approximation 4:2:2", {.lumaV = 1, .script = Script::DcApproximation}, subsampledAcross);
        row("dc-approximation 4:4:4", {.lumaH = 1, .lumaV = 1, .script = Script::DcApproximation}, every);
        row("dc-approximation grey", {.colour = grey, .script = Script::DcApproximation}, every);
        row("late-dc 4:2:0", {.script = Script::LateDc}, every);
        row("late-dc 4:2:2", {.lumaV = 1, .script = Script::LateDc}, subsampledAcross);
        row("late-dc 4:4:4", {.lumaH = 1, .lumaV = 1, .script = Script::LateDc}, every);
        row("late-dc grey", {.colour = grey, .script = Script::LateDc}, every);
        row("simple 4:2:0 restarts", {.restartInterval = 7}, every);
        row("dc-reversed 4:2:2 restarts", {.lumaV = 1, .script = Script::DcReversed, .restartInterval = 1}, subsampledAcross);
        row("late-dc 4:4:4 restarts", {.lumaH = 1, .lumaV = 1, .script = Script::LateDc, .restartInterval = 50}, every);
        row("simple 4:2:0 arithmetic", {.arithmetic = true}, every);
        row("dc-approximation 4:4:4 arithmetic restarts",
            {.lumaH = 1, .lumaV = 1, .script = Script::DcApproximation, .restartInterval = 9, .arithmetic = true}, every);
        row("late-dc 4:2:0 arithmetic", {.script = Script::LateDc, .arithmetic = true}, every);
        row("simple 4:2:0 exif 6", {.orientation = 6}, every);
        row("dc-reversed 4:4:4 exif 8", {.lumaH = 1, .lumaV = 1, .script = Script::DcReversed, .orientation = 8}, every);
        row("late-dc grey exif 3", {.colour = grey, .script = Script::LateDc, .orientation = 3}, every);
        row("simple cmyk", {.colour = Colour::Cmyk}, every);
        row("dc-reversed adobe cmyk", {.colour = Colour::AdobeCmyk, .script = Script::DcReversed}, every);
        row("dc-approximation adobe cmyk", {.colour = Colour::AdobeCmyk, .script = Script::DcApproximation}, every);
        row("late-dc adobe ycck", {.colour = Colour::AdobeYcck, .script = Script::LateDc}, every);
        // Sides that are no multiple of the scale: the scaled decode's last
        // pixels cover part of a block, and a baseline file too is some
        // 33-36 dB off the whole picture at 100.
        row("simple 4:2:0 odd size", {.size = {1203, 797}}, {350, 700, 1400});
        row("late-dc 4:2:0 odd size", {.script = Script::LateDc, .size = {797, 1203}}, {350, 700, 1400});
        row("simple 4:2:0 small", {.size = {600, 450}}, {350, 700, 1400});
    }

    void thumbnailsMatchTheWholePictureScaledDown()
    {
        QFETCH(Encoding, encoding);
        QFETCH(QList<int>, againstWhole);
        const QByteArray bytes = writeJpeg(encoding);
        QVERIFY(!bytes.isEmpty());
        const QString path = save(bytes);
        Encoding sequential = encoding;
        sequential.script = Script::Baseline;
        const QString baseline = save(writeJpeg(sequential));
        const Decoded whole = decode(path, 0);
        QVERIFY2(whole.error.isEmpty(), qPrintable(whole.error));
        const bool turned = encoding.orientation >= 5;
        QCOMPARE(whole.image.size(), turned ? encoding.size.transposed() : encoding.size);
        for (const int box : {100, 350, 700, 1400}) {
            const Decoded thumb = decode(path, box);
            QVERIFY2(thumb.error.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(box).arg(thumb.error)));
            const QImage reference = decoding::fitImage(whole.image, box);
            QCOMPARE(thumb.image.size(), reference.size());
            const double db = psnr(thumb.image, reference), complete = psnr(thumb.image, decode(baseline, box).image);
            const QString figures = QStringLiteral("%1: %2 dB against the whole picture, %3 dB against the baseline file")
                                        .arg(box)
                                        .arg(db, 0, 'f', 1)
                                        .arg(complete, 0, 'f', 1);
            QVERIFY2(complete >= kLeastPsnr, qPrintable(figures));
            if (againstWhole.contains(box))
                QVERIFY2(db >= kLeastPsnr, qPrintable(figures));
        }
    }

    // Which decoder makes a thumbnail: our own from the DC scans when the
    // scale is 1/8, every component's DC has at least the thumbnail's pixels
    // and the file is progressive, Huffman-coded, grey or YCbCr;
    // libjpeg-turbo for everything else. Ours holds to the whole picture
    // scaled down; where the sides are no whole MCUs, the scaled decode's
    // last pixels cover part of a block and even libjpeg's thumbnail of a
    // baseline file is off the whole picture, so it holds to that thumbnail
    // instead. What libjpeg makes holds to its thumbnail of the baseline
    // file, as before (its own 4:1:1 thumbnail at 1/8 is 34 dB off the
    // whole picture).
    void dcThumbnails_data()
    {
        QTest::addColumn<Encoding>("encoding");
        QTest::addColumn<int>("box");
        QTest::addColumn<bool>("ours");
        const struct {
            const char *name;
            Script script;
        } scripts[] = {{"simple", Script::Simple},
                       {"dc-reversed", Script::DcReversed},
                       {"dc-approximation", Script::DcApproximation},
                       {"late-dc", Script::LateDc}};
        const struct {
            const char *name;
            Colour colour;
            int h, v;
        } samplings[] = {{"4:2:0", Colour::YCbCr, 2, 2}, {"4:2:2", Colour::YCbCr, 2, 1}, {"4:4:4", Colour::YCbCr, 1, 1}, {"grey", Colour::Grey, 1, 1}};
        for (const auto &script : scripts)
            for (const auto &sampling : samplings)
                QTest::addRow("%s %s", script.name, sampling.name)
                    << Encoding{.colour = sampling.colour, .lumaH = sampling.h, .lumaV = sampling.v, .script = script.script} << 100 << true;
        const auto row = [](const char *name, Encoding e, int box, bool ours) { QTest::newRow(name) << e << box << ours; };
        row("simple 4:1:1 at 50", {.lumaH = 4, .lumaV = 1}, 50, true);
        row("simple 4:2:0 at 40", {}, 40, true); // colour plainly interpolated: twice the thumbnail's pixels
        row("dc-reversed 4:2:2 at 50", {.lumaV = 1, .script = Script::DcReversed}, 50, true);
        row("dc-reversed 4:4:0", {.lumaH = 1, .lumaV = 2}, 100, true);
        row("late-dc 2x1 luma, 1x2 colour", {.lumaH = 2, .lumaV = 1, .chromaH = 1, .chromaV = 2, .script = Script::LateDc}, 100, true);
        row("simple 4:2:0 restart every MCU", {.restartInterval = 1}, 100, true);
        row("dc-approximation 4:2:2 restarts", {.lumaV = 1, .script = Script::DcApproximation, .restartInterval = 13}, 100, true);
        row("dc-approximation 4:2:0 quality 30", {.script = Script::DcApproximation, .quality = 30}, 100, true);
        row("late-dc 4:4:4 quality 50", {.lumaH = 1, .lumaV = 1, .script = Script::LateDc, .quality = 50}, 100, true);
        row("simple 4:2:0 exif 6", {.orientation = 6}, 100, true);
        row("simple 4:2:0 odd size at 75", {.size = {1203, 797}}, 75, true);
        row("late-dc 4:2:0 odd size at 75", {.script = Script::LateDc, .size = {797, 1203}}, 75, true);
        row("simple grey tiny", {.colour = Colour::Grey, .size = {9, 17}}, 1, true);
        // Left to libjpeg-turbo: other scales and formats, and 1/8 where the
        // colour's DC alone has fewer samples than the thumbnail pixels.
        row("simple 4:1:1", {.lumaH = 4, .lumaV = 1}, 100, false);
        row("simple 4:2:0 at 150", {}, 150, false);
        row("simple 4:4:4 at 150", {.lumaH = 1, .lumaV = 1}, 150, true);
        row("simple 4:2:0 odd size", {.size = {1203, 797}}, 100, false);
        row("baseline 4:2:0", {.script = Script::Baseline}, 100, false);
        row("simple 4:2:0 at 1/4", {}, 350, false);
        row("simple 4:2:0 at 1/2", {}, 700, false);
        row("simple 4:2:0 arithmetic", {.arithmetic = true}, 100, false);
        row("simple rgb", {.colour = Colour::Rgb}, 100, false);
        row("simple cmyk", {.colour = Colour::Cmyk}, 100, false);
        row("dc-reversed adobe ycck", {.colour = Colour::AdobeYcck, .script = Script::DcReversed}, 100, false);
    }

    void dcThumbnails()
    {
        QFETCH(Encoding, encoding);
        QFETCH(int, box);
        QFETCH(bool, ours);
        const QString path = save(writeJpeg(encoding));
        Encoding sequential = encoding;
        sequential.script = Script::Baseline;
        const QString baseline = save(writeJpeg(sequential));
        const Decoded whole = decode(path, 0);
        QVERIFY2(whole.error.isEmpty(), qPrintable(whole.error));
        const int before = decoding::jpegDcThumbnails();
        const Decoded thumb = decode(path, box);
        QVERIFY2(thumb.error.isEmpty(), qPrintable(thumb.error));
        QCOMPARE(decoding::jpegDcThumbnails() - before, ours ? 1 : 0);
        const QImage reference = decoding::fitImage(whole.image, box);
        QCOMPARE(thumb.image.size(), reference.size());
        const double db = psnr(thumb.image, reference), complete = psnr(thumb.image, decode(baseline, box).image);
        const QString figures = QStringLiteral("%1 dB against the whole picture, %2 dB against the baseline file").arg(db, 0, 'f', 1).arg(complete, 0, 'f', 1);
        const bool colour = encoding.colour == Colour::YCbCr;
        const int mcuWidth = 8 * (colour ? qMax(encoding.lumaH, encoding.chromaH) : 1);
        const int mcuHeight = 8 * (colour ? qMax(encoding.lumaV, encoding.chromaV) : 1);
        const bool wholeMcus = encoding.size.width() % mcuWidth == 0 && encoding.size.height() % mcuHeight == 0;
        QVERIFY2((ours && wholeMcus ? db : complete) >= kLeastPsnr, qPrintable(figures));
    }

    // The AC scans before the last DC scan are stepped over, never decoded:
    // with their data replaced by bytes that are no JPEG the thumbnail is
    // the intact file's, while the whole picture, which decodes them, is not
    // the intact one.
    void acScansBeforeTheDcAreNotDecoded_data()
    {
        QTest::addColumn<Encoding>("encoding");
        QTest::newRow("late-dc 4:2:0") << Encoding{.script = Script::LateDc};
        QTest::newRow("late-dc 4:4:4 restarts") << Encoding{.lumaH = 1, .lumaV = 1, .script = Script::LateDc, .restartInterval = 4};
    }

    void acScansBeforeTheDcAreNotDecoded()
    {
        QFETCH(Encoding, encoding);
        const QByteArray bytes = writeJpeg(encoding);
        const QList<qsizetype> ends = scanEnds(bytes);
        QVERIFY(ends.size() >= 4);
        // Scans 2 and 3 are the luma's AC; the colour's DC comes fourth.
        QByteArray damaged = bytes;
        for (const int scan : {2, 3}) {
            qsizetype start = ends[scan - 2] + 2;
            start += uchar(bytes[start]) << 8 | uchar(bytes[start + 1]); // the scan's header
            const QByteArray garbage = withGarbageFrom(QByteArray(ends[scan - 1] - start, '\0'), 0);
            QCOMPARE(garbage.size(), ends[scan - 1] - start);
            damaged.replace(start, garbage.size(), garbage);
        }
        QVERIFY(damaged != bytes);
        const Decoded intact = decode(save(bytes), 100);
        QVERIFY2(intact.error.isEmpty(), qPrintable(intact.error));
        const QString path = save(damaged);
        const Decoded thumb = decode(path, 100);
        QVERIFY2(thumb.error.isEmpty(), qPrintable(thumb.error));
        QCOMPARE(thumb.image, intact.image);
        const Decoded whole = decode(path, 0);
        QVERIFY(whole.image != decode(save(bytes), 0).image);
    }

    // Restart markers in the DC scans must come in their order: one out of
    // place means damaged data, as libjpeg would have to resynchronise.
    void restartMarkersInOrder_data()
    {
        QTest::addColumn<Encoding>("encoding");
        QTest::addColumn<int>("from");   // the restart marker changed, counted from 0 in the first scan
        QTest::addColumn<int>("to");     // its new number, or -1 for the intact file
        const Encoding grey{.colour = Colour::Grey, .restartInterval = 2};
        const Encoding colour{.restartInterval = 1};
        QTest::newRow("grey, intact") << grey << 0 << -1;
        QTest::newRow("grey, first marker numbered 1") << grey << 0 << 1;
        QTest::newRow("grey, ninth marker (the second numbered 0) numbered 1") << grey << 8 << 1;
        QTest::newRow("4:2:0, intact") << colour << 0 << -1;
        QTest::newRow("4:2:0, fifth marker numbered 7") << colour << 4 << 7;
    }

    void restartMarkersInOrder()
    {
        QFETCH(Encoding, encoding);
        QFETCH(int, from);
        QFETCH(int, to);
        QByteArray bytes = writeJpeg(encoding);
        const qsizetype start = bytes.indexOf("\xFF\xDA"), end = scanEnds(bytes).first();
        qsizetype at = start;
        for (int seen = -1; seen < from;) {
            at = bytes.indexOf(char(0xFF), at + 1);
            QVERIFY(at > 0 && at < end);
            const uchar next = uchar(bytes[at + 1]);
            if (next >= 0xD0 && next <= 0xD7)
                ++seen;
        }
        QCOMPARE(uchar(bytes[at + 1]), uchar(0xD0 + from % 8));
        if (to >= 0)
            bytes[at + 1] = char(0xD0 + to);
        const Decoded thumb = decode(save(bytes), 100);
        QCOMPARE(thumb.error.isEmpty(), to < 0);
        QCOMPARE(thumb.image.isNull(), to >= 0);
    }

    // The scans after the ones the thumbnail needs are replaced by bytes
    // that are no JPEG: the thumbnail comes out as from the intact file,
    // while the whole picture cannot be decoded. With one scan fewer kept,
    // the thumbnail too meets the garbage. At full size it needs them all.
    void readsOnlyTheScansItNeeds_data()
    {
        QTest::addColumn<Encoding>("encoding");
        QTest::addColumn<int>("box");
        QTest::addColumn<int>("scans"); // how many the thumbnail needs
        const auto row = [](const char *name, Encoding e, int box, int scans) { QTest::newRow(name) << e << box << scans; };
        const Colour grey = Colour::Grey;
        // Grey: DC at 1/8; the 2x2 block of 1/4 needs coefficients up to 63.
        row("simple grey 1/8", {.colour = grey}, 100, 1);
        row("simple grey 1/4", {.colour = grey}, 350, 3);
        row("dc-reversed 4:4:4 1/8", {.lumaH = 1, .lumaV = 1, .script = Script::DcReversed}, 100, 3);
        row("dc-reversed 4:4:4 restarts 1/8", {.lumaH = 1, .lumaV = 1, .script = Script::DcReversed, .restartInterval = 5}, 100, 3);
        row("dc-reversed 4:2:2 1/8", {.lumaV = 1, .script = Script::DcReversed}, 100, 3);
        row("dc-approximation 4:4:4 1/8", {.lumaH = 1, .lumaV = 1, .script = Script::DcApproximation}, 100, 1);
        row("late-dc 4:4:4 1/8", {.lumaH = 1, .lumaV = 1, .script = Script::LateDc}, 100, 4);
        // At 1/8 a Huffman-coded file needs its DC scans alone; a 4:2:0 one
        // at other scales, and an arithmetic-coded one, which libjpeg decodes
        // with a 2x2 block for the colour at 1/8, need its first AC scans too.
        row("simple 4:2:0 1/8", {}, 100, 1);
        row("simple 4:2:0 1/4", {}, 350, 5);
        row("simple 4:2:0 1/2", {}, 700, 5);
        row("dc-approximation 4:2:0 1/8", {.script = Script::DcApproximation}, 100, 1);
        row("late-dc 4:2:0 1/8", {.script = Script::LateDc}, 100, 4);
        row("simple 4:2:0 arithmetic 1/8", {.arithmetic = true}, 100, 4);
        // At low quality a DC at half precision is too coarse: the thumbnail
        // waits for its last bit, after the AC scans.
        row("dc-approximation 4:4:4 quality 30 1/8", {.lumaH = 1, .lumaV = 1, .script = Script::DcApproximation, .quality = 30}, 100, 5);
        row("dc-approximation grey quality 30 1/8", {.colour = grey, .script = Script::DcApproximation, .quality = 30}, 100, 3);
        row("dc-reversed adobe cmyk 1/8", {.colour = Colour::AdobeCmyk, .script = Script::DcReversed}, 100, 4);
        row("simple 4:2:0 whole size", {}, 1400, 10);
        row("dc-reversed grey whole size", {.colour = grey, .script = Script::DcReversed}, 1400, 3);
    }

    void readsOnlyTheScansItNeeds()
    {
        QFETCH(Encoding, encoding);
        QFETCH(int, box);
        QFETCH(int, scans);
        const QByteArray bytes = writeJpeg(encoding);
        const QList<qsizetype> ends = scanEnds(bytes);
        QVERIFY(scans <= ends.size());
        const Decoded intact = decode(save(bytes), box);
        QVERIFY2(intact.error.isEmpty(), qPrintable(intact.error));

        // The marker after the last scan kept stays: it tells the decoder
        // the scan's data has ended.
        if (scans < ends.size()) {
            const QString damaged = save(withGarbageFrom(bytes, ends[scans - 1] + 2));
            const Decoded thumb = decode(damaged, box);
            QVERIFY2(thumb.error.isEmpty(), qPrintable(thumb.error));
            QCOMPARE(thumb.image, intact.image);
            QVERIFY(!decode(damaged, 0).error.isEmpty());
        }
        if (scans > 1)
            QVERIFY(!decode(save(withGarbageFrom(bytes, ends[scans - 2] + 2)), box).error.isEmpty());
    }

    // What the early stop saves: the file is not read to its end. (The
    // decoder reads in blocks, so it reads somewhat past the scans it uses.)
    void readsPartOfTheFile_data()
    {
        QTest::addColumn<Encoding>("encoding");
        QTest::addColumn<int>("box");
        QTest::newRow("simple 4:2:0 1/8") << Encoding{} << 100;
        QTest::newRow("simple 4:2:0 1/4") << Encoding{} << 350;
        QTest::newRow("dc-reversed 4:4:4 1/8") << Encoding{.lumaH = 1, .lumaV = 1, .script = Script::DcReversed} << 100;
    }

    void readsPartOfTheFile()
    {
        QFETCH(Encoding, encoding);
        QFETCH(int, box);
        const QByteArray bytes = writeJpeg(encoding);
        const QString path = save(bytes);
        const Decoded thumb = decode(path, box);
        QVERIFY2(thumb.error.isEmpty(), qPrintable(thumb.error));
        QVERIFY2(thumb.readUpTo <= bytes.size() / 2, qPrintable(QStringLiteral("%1 of %2 bytes").arg(thumb.readUpTo).arg(bytes.size())));
        QCOMPARE(decode(path, 0).readUpTo, bytes.size());
    }

    // Cut off inside the scans a thumbnail needs, a file gives none; cut
    // off after them (and the marker that ends them), it gives the
    // thumbnail it would have given whole. The whole picture never decodes.
    void cutOffFiles_data()
    {
        QTest::addColumn<Encoding>("encoding");
        QTest::addColumn<int>("scan");     // counted from 1
        QTest::addColumn<bool>("inside");  // cut half way through its data, or after it
        QTest::addColumn<bool>("thumbnail");
        const auto row = [](const char *name, Encoding e, int scan, bool inside, bool thumbnail) {
            QTest::newRow(name) << e << scan << inside << thumbnail;
        };
        const Encoding grey{.colour = Colour::Grey};
        const Encoding full{.lumaH = 1, .lumaV = 1, .script = Script::DcReversed};
        const Encoding subsampled{};
        const Encoding arithmetic{.arithmetic = true};
        row("grey, inside the DC scan", grey, 1, true, false);
        row("grey, after the DC scan", grey, 1, false, true);
        row("4:4:4, inside the second DC scan", full, 2, true, false);
        row("4:4:4, after the second DC scan", full, 2, false, false);
        row("4:4:4, after the DC scans", full, 3, false, true);
        row("4:2:0, inside the DC scan", subsampled, 1, true, false);
        row("4:2:0, after the DC scan", subsampled, 1, false, true);
        row("4:2:0 late DC, inside the DC scan of the colour", {.script = Script::LateDc}, 4, true, false);
        row("4:2:0 late DC, after the DC scan of the colour", {.script = Script::LateDc}, 4, false, true);
        row("4:2:0 late DC, restarts, inside the DC scan of the colour", {.script = Script::LateDc, .restartInterval = 3}, 4, true, false);
        row("4:2:0 arithmetic, after the DC scan", arithmetic, 1, false, false);
        row("4:2:0 arithmetic, inside the last AC scan of the colour", arithmetic, 4, true, false);
        row("4:2:0, after the first AC scans of the colour", subsampled, 4, false, true);
        row("4:2:0 arithmetic, inside the DC scan", arithmetic, 1, true, false);
        row("4:2:0 arithmetic, after the first AC scans of the colour", arithmetic, 4, false, true);
    }

    void cutOffFiles()
    {
        QFETCH(Encoding, encoding);
        QFETCH(int, scan);
        QFETCH(bool, inside);
        QFETCH(bool, thumbnail);
        const QByteArray bytes = writeJpeg(encoding);
        const QList<qsizetype> ends = scanEnds(bytes);
        QVERIFY(scan < ends.size());
        const qsizetype end = ends[scan - 1];
        const qsizetype start = scan > 1 ? ends[scan - 2] : bytes.indexOf("\xFF\xDA");
        const QString path = save(bytes.left(inside ? (start + end) / 2 : end + 2));
        const Decoded thumb = decode(path, 100);
        if (thumbnail) {
            QVERIFY2(thumb.error.isEmpty(), qPrintable(thumb.error));
            QCOMPARE(thumb.image, decode(save(bytes), 100).image);
        } else {
            QVERIFY(thumb.image.isNull());
            QVERIFY(!thumb.error.isEmpty());
        }
        QVERIFY(!decode(path, 0).error.isEmpty());
    }

    // A needed scan whose data stops early at the next marker: Huffman
    // decoding says so, arithmetic decoding would take the rest for zeros.
    void aScanEndingEarlyGivesNoThumbnail_data()
    {
        QTest::addColumn<Encoding>("encoding");
        QTest::newRow("huffman") << Encoding{.colour = Colour::Grey};
        QTest::newRow("arithmetic") << Encoding{.colour = Colour::Grey, .arithmetic = true};
        QTest::newRow("arithmetic, second of three DC scans")
            << Encoding{.lumaH = 1, .lumaV = 1, .script = Script::DcReversed, .arithmetic = true};
    }

    void aScanEndingEarlyGivesNoThumbnail()
    {
        QFETCH(Encoding, encoding);
        const QByteArray bytes = writeJpeg(encoding);
        const QList<qsizetype> ends = scanEnds(bytes);
        const int scan = encoding.script == Script::DcReversed ? 2 : 1;
        const qsizetype start = scan > 1 ? ends[scan - 2] + 2 : bytes.indexOf("\xFF\xDA");
        const qsizetype end = ends[scan - 1];
        const Decoded thumb = decode(save(bytes.left((start + end) / 2) + bytes.mid(end)), 100);
        QVERIFY(thumb.image.isNull());
        QVERIFY(!thumb.error.isEmpty());
    }

    // The cap on scans holds for the scans a thumbnail reads; those it
    // does not read do not count.
    void scanCap_data()
    {
        QTest::addColumn<int>("scans");
        QTest::addColumn<bool>("lateColour");
        QTest::addColumn<bool>("thumbnail");
        QTest::newRow("grey, 1000 scans") << 1000 << false << true;
        QTest::newRow("colour last, 100 scans") << 100 << true << true;
        QTest::newRow("colour last, 101 scans") << 101 << true << false;
        QTest::newRow("colour last, 1000 scans") << 1000 << true << false;
    }

    void scanCap()
    {
        QFETCH(int, scans);
        QFETCH(bool, lateColour);
        QFETCH(bool, thumbnail);
        const QString path = save(manyScansJpeg(1024, 1024, scans, lateColour));
        const Decoded thumb = decode(path, 100);
        if (thumbnail) {
            QVERIFY2(thumb.error.isEmpty(), qPrintable(thumb.error));
            QCOMPARE(thumb.image.size(), QSize(100, 100));
            const QColor centre = thumb.image.pixelColor(50, 50);
            QVERIFY(qAbs(centre.red() - 128) <= 2 && qAbs(centre.green() - 128) <= 2 && qAbs(centre.blue() - 128) <= 2);
        } else {
            QVERIFY(!thumb.error.isEmpty());
        }
        QCOMPARE(decode(path, 0).error.isEmpty(), scans <= 100);
    }
};

namespace {

// The DC decoder's fuzz seeds: small progressive files of every scan script
// and sampling, with and without restarts, and one cut inside its DC.
QList<QPair<QString, QByteArray>> dcSeeds()
{
    QList<QPair<QString, QByteArray>> out;
    const struct {
        const char *name;
        Script script;
    } scripts[] = {{"simple", Script::Simple}, {"dc-reversed", Script::DcReversed}, {"dc-approximation", Script::DcApproximation}, {"late-dc", Script::LateDc}};
    const struct {
        const char *name;
        Colour colour;
        int lumaH, lumaV, chromaH, chromaV;
    } samplings[] = {{"420", Colour::YCbCr, 2, 2, 1, 1}, {"422", Colour::YCbCr, 2, 1, 1, 1}, {"444", Colour::YCbCr, 1, 1, 1, 1},
                     {"grey", Colour::Grey, 1, 1, 1, 1},  {"411", Colour::YCbCr, 4, 1, 1, 1}, {"21-12", Colour::YCbCr, 2, 1, 1, 2}};
    quint32 seed = 1;
    for (const auto &script : scripts)
        for (const auto &sampling : samplings)
            for (const int restarts : {0, 3}) {
                const Encoding e{.colour = sampling.colour, .lumaH = sampling.lumaH, .lumaV = sampling.lumaV, .chromaH = sampling.chromaH,
                                 .chromaV = sampling.chromaV, .script = script.script, .restartInterval = restarts,
                                 .size = {128 + int(seed % 5) * 8 + 3, 96 + int(seed % 3) * 8 + 5}, .quality = seed % 2 ? 30 : 90};
                const QByteArray bytes = writeJpeg(e, seed++);
                if (bytes.isEmpty())
                    continue;
                out.append({QStringLiteral("%1-%2%3.jpg").arg(QLatin1String(script.name), QLatin1String(sampling.name),
                                                               restarts ? QStringLiteral("-restarts") : QString()),
                            bytes});
            }
    const QByteArray whole = writeJpeg({.script = Script::LateDc, .size = {160, 128}});
    const QList<qsizetype> ends = scanEnds(whole);
    out.append({QStringLiteral("late-dc-420-cut-inside-dc.jpg"), whole.left((ends[2] + ends[3]) / 2)});
    out.append({QStringLiteral("simple-420-exif-6.jpg"), writeJpeg({.orientation = 6, .size = {160, 96}})});
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--write-seeds") == 0) {
        QGuiApplication app(argc, argv);
        for (const auto &[name, bytes] : dcSeeds()) {
            if (!writeFile(QString::fromLocal8Bit(argv[2]) + u'/' + name, bytes))
                return 1;
            std::printf("%s %lld\n", qPrintable(name), qlonglong(bytes.size()));
        }
        return 0;
    }
    testing::prepareTestEnvironment();
    QApplication app(argc, argv);
    testing::initTestApplication(app);
    TestJpeg tc;
    QTEST_SET_MAIN_SOURCE_PATH
    const int rc = QTest::qExec(&tc, argc, argv);
    testing::finishTestApplication();
    return rc;
}
#include "tst_jpeg.moc"
