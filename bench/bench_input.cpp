/*
 * Makes and keeps folders of generated pictures for benchmarks: photo-like, fractal-noise and
 * screenshot-like images, drawn from a seeded generator and written as JPEG, PNG, a hand-built
 * Adam7 PNG, or a JPEG with a custom libjpeg scan script. Each folder carries a stamp describing
 * the settings that shaped its files. When the stamp differs, the old pictures are deleted and the
 * stamp is rewritten. Only files not yet present are then made, spread over all cores, each
 * written under a .part name and renamed once complete. Seeds come from the file index, so a
 * folder holds the same pictures from run to run of the same build.
 */
#include "bench_input.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <jpeglib.h>

namespace bench {
namespace {

// Bump when the pictures change, so old work folders are remade.
constexpr int kGeneratorVersion = 3;

// A small deterministic generator: each draw mixes the state with three shift-and-xor steps, so
// one seed always gives one sequence.
struct Random {
    uint64_t s;
    // The +1 keeps seed 0 from giving state 0, which shift-and-xor steps would never leave.
    explicit Random(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // The top 53 bits divided by 2^53 give a double in [0, 1).
    double unit() { return double(next() >> 11) / double(1ull << 53); }
    // Both ends are inclusive: range(0, 2) yields 0, 1 or 2.
    int range(int lo, int hi) { return lo + int(next() % uint64_t(hi - lo + 1)); }
    QColor colour(int alpha = 255) { return QColor(range(0, 255), range(0, 255), range(0, 255), alpha); }
};

// noiseScaledDown divides the grain amplitude and, above 1, also turns off the colour noise.
QImage photoLike(int w, int h, uint64_t seed, int noiseScaledDown = 1)
{
    Random r(seed);
    QImage image(w, h, QImage::Format_RGB32);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // Sky-to-ground style background.
        QLinearGradient bg(r.unit() * w, 0, r.unit() * w, h);
        bg.setColorAt(0, r.colour());
        bg.setColorAt(0.5 + 0.3 * (r.unit() - 0.5), r.colour());
        bg.setColorAt(1, r.colour());
        p.fillRect(image.rect(), bg);
        // Objects with soft shading and hard edges, as a scene has.
        const int shapes = r.range(12, 30);
        for (int i = 0; i < shapes; ++i) {
            const double cx = r.unit() * w, cy = r.unit() * h;
            const double rx = (0.03 + 0.25 * r.unit()) * w, ry = (0.03 + 0.25 * r.unit()) * h;
            QRadialGradient g(cx, cy, qMax(rx, ry));
            g.setColorAt(0, r.colour(r.range(160, 255)));
            g.setColorAt(1, r.colour(r.range(120, 255)));
            p.setBrush(g);
            p.setPen(QPen(r.colour(), 1 + r.unit() * w / 400));
            switch (r.range(0, 2)) {
            case 0:
                p.drawEllipse(QPointF(cx, cy), rx, ry);
                break;
            case 1:
                p.drawRoundedRect(QRectF(cx - rx, cy - ry, 2 * rx, 2 * ry), rx / 5, ry / 5);
                break;
            default: {
                QPainterPath path;
                path.moveTo(cx, cy);
                for (int k = 0; k < 5; ++k)
                    path.lineTo(cx + (r.unit() - 0.5) * 2 * rx, cy + (r.unit() - 0.5) * 2 * ry);
                path.closeSubpath();
                p.drawPath(path);
            }
            }
        }
    }
    // Sensor noise and fine texture: what makes photo files large.
    const int amplitude = r.range(10, 22) / qMax(1, noiseScaledDown);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const uint64_t n = r.next();
            // The low byte is scaled to 0..amplitude-1 and then centred: with amplitude 16, grain
            // runs from -8 to 7.
            const int grain = int(n & 0xFF) * amplitude / 256 - amplitude / 2;
            const int chroma = noiseScaledDown > 1 ? 0 : 1;
            // Red and blue get their own offsets of -3 to 4 from other bits of the same draw;
            // green gets only the grain.
            const int cr = (int((n >> 8) & 7) - 3) * chroma, cb = (int((n >> 11) & 7) - 3) * chroma;
            const QRgb c = line[x];
            line[x] = qRgb(std::clamp(qRed(c) + grain + cr, 0, 255), std::clamp(qGreen(c) + grain, 0, 255),
                           std::clamp(qBlue(c) + grain + cb, 0, 255));
        }
    }
    return image;
}

// Octaves of value noise from cells of 64 pixels down to 1, each 0.85 times
// the contrast of the next larger: detail at every scale, strong down to
// single pixels, like a downscaled photo of foliage or gravel. Colour
// varies with it, less at the finest scales.
QImage fractalLike(int w, int h, uint64_t seed)
{
    Random r(seed);
    std::vector<float> lum(size_t(w) * size_t(h), 0.f), cu(lum.size(), 0.f), cv(lum.size(), 0.f);
    float amplitude = 50.f;
    // Seven octaves, with cells of 64, 32, ... 1; the amplitude falls 50, 42.5, ... to about 18.9
    // at single pixels.
    for (int cell = 64; cell >= 1; cell /= 2, amplitude *= 0.85f) {
        // Two extra grid points per axis keep the right and lower neighbours that lerp reads (a+1,
        // b = a+gw) inside the grid for the last pixels of each row and column.
        const int gw = w / cell + 2, gh = h / cell + 2;
        std::vector<float> gl(size_t(gw) * size_t(gh)), gu(gl.size()), gv(gl.size());
        for (size_t k = 0; k < gl.size(); ++k) {
            gl[k] = float(r.unit() - 0.5);
            gu[k] = float(r.unit() - 0.5);
            gv[k] = float(r.unit() - 0.5);
        }
        // Cells of 8 and up carry most of the colour; the fine octaves add mostly brightness.
        const float chroma = cell >= 8 ? 0.8f : 0.3f;
        for (int y = 0; y < h; ++y) {
            const int gy = y / cell;
            const float fy = float(y % cell) / float(cell);
            for (int x = 0; x < w; ++x) {
                const int gx = x / cell;
                const float fx = float(x % cell) / float(cell);
                const size_t a = size_t(gy) * size_t(gw) + size_t(gx), b = a + size_t(gw);
                const auto lerp = [&](const std::vector<float> &g) {
                    // Bilinear interpolation between the four grid corners around the pixel.
                    const float top = g[a] + (g[a + 1] - g[a]) * fx, bottom = g[b] + (g[b + 1] - g[b]) * fx;
                    return top + (bottom - top) * fy;
                };
                const size_t at = size_t(y) * size_t(w) + size_t(x);
                lum[at] += amplitude * lerp(gl);
                cu[at] += amplitude * chroma * lerp(gu);
                cv[at] += amplitude * chroma * lerp(gv);
            }
        }
    }
    QImage image(w, h, QImage::Format_RGB32);
    // A base brightness of 90..150 and red and blue tints of ±30 give each picture its own overall
    // cast.
    const int base = r.range(90, 150), tintR = r.range(-30, 30), tintB = r.range(-30, 30);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const size_t at = size_t(y) * size_t(w) + size_t(x);
            const float l = float(base) + lum[at];
            // Green takes the opposite of both chroma fields, so chroma shifts the hue more than
            // the brightness.
            line[x] = qRgb(std::clamp(int(l + float(tintR) + cv[at]), 0, 255), std::clamp(int(l - 0.3f * (cu[at] + cv[at])), 0, 255),
                           std::clamp(int(l + float(tintB) + cu[at]), 0, 255));
        }
    }
    return image;
}

// A desktop with windows of text, toolbars and flat colour, as screenshots
// are: long flat runs, sharp edges, antialiased glyphs.
QImage screenshotLike(int w, int h, uint64_t seed)
{
    Random r(seed);
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(r.colour());
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    static const char *words[] = {"フォルダ", "thumbnail", "サムネイル", "decoder", "window", "表示", "file.png", "設定",
                                  "QImage", "scroll", "helper", "画像", "build", "test", "release", "memory"};
    // 3 to 7 windows, each starting within the top-left two-thirds of the picture and a quarter to
    // a half of it in size, so some reach past the edge.
    const int windows = r.range(3, 7);
    for (int i = 0; i < windows; ++i) {
        const QRect frame(r.range(0, w * 2 / 3), r.range(0, h * 2 / 3), r.range(w / 4, w / 2 + 1), r.range(h / 4, h / 2 + 1));
        p.fillRect(frame, QColor(250, 250, 250));
        // A 28-pixel title bar in a random colour.
        p.fillRect(QRect(frame.topLeft(), QSize(frame.width(), 28)), r.colour());
        p.setPen(QColor(40, 40, 40));
        p.setFont(QFont(QStringLiteral("Noto Sans CJK JP"), 9 + r.range(0, 4)));
        // Text lines run 18 px apart, starting 44 px below the frame's top and stopping 8 px above
        // its bottom.
        for (int y = frame.top() + 44; y < frame.bottom() - 8; y += 18) {
            QString line;
            for (int k = r.range(3, 12); k > 0; --k)
                line += QString::fromUtf8(words[r.range(0, 15)]) + u' ';
            p.drawText(frame.left() + 8, y, line);
        }
        p.setPen(QPen(QColor(120, 120, 120), 1));
        p.drawRect(frame);
    }
    return image;
}

// The CRC of a PNG chunk, over its type and data.
quint32 pngCrc(const QByteArray &typeAndData)
{
    // Built once on the first call; a static local is initialised once even when several threads
    // make pictures at the same time.
    static const std::vector<quint32> table = [] {
        std::vector<quint32> t(256);
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // The register starts at all ones and is inverted at the end, as PNG's CRC requires.
    quint32 c = 0xFFFFFFFFu;
    for (const char b : typeAndData)
        c = table[(c ^ uchar(b)) & 0xFF] ^ (c >> 8);
    return ~c;
}

// Lays out a PNG chunk: the data length in big-endian (data only, not the type), the 4-byte type,
// the data, then the CRC over type and data.
void appendChunk(QByteArray &out, const char *type, const QByteArray &data)
{
    const auto be32 = [&](quint32 v) {
        for (int s = 24; s >= 0; s -= 8)
            out.append(char((v >> s) & 0xFF));
    };
    be32(quint32(data.size()));
    const QByteArray body = QByteArray(type, 4) + data;
    out += body;
    be32(pngCrc(body));
}

// An 8-bit RGB PNG in Adam7 order (Qt's writer makes none), rows filtered
// with Paeth as encoders mostly choose for photos.
QByteArray interlacedPng(const QImage &picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    // The Adam7 passes, each given as {x start, y start, x step, y step}.
    const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    QByteArray rows;
    for (const auto &ps : passes) {
        const int x0 = ps[0], y0 = ps[1], dx = ps[2], dy = ps[3];
        // A picture too small to reach a pass's start has no pixels in that pass, and PNG leaves
        // the pass out: a 1-pixel-wide picture has only the passes that start at x 0.
        if (x0 >= image.width() || y0 >= image.height())
            continue;
        // Each pass is filtered as an image of its own, so its first row predicts from a row of
        // zeros.
        QByteArray prior;
        for (int y = y0; y < image.height(); y += dy) {
            QByteArray row;
            for (int x = x0; x < image.width(); x += dx) {
                const QRgb c = image.pixel(x, y);
                row.append(char(qRed(c))).append(char(qGreen(c))).append(char(qBlue(c)));
            }
            if (prior.isEmpty())
                prior = QByteArray(row.size(), '\0');
            // A filter type byte goes before each row; type 4 is Paeth.
            rows.append('\4');
            for (int i = 0; i < row.size(); ++i) {
                // a is the same channel of the pixel to the left (3 bytes per pixel), b the one
                // above, c the one above-left; each is zero outside the pass.
                const int a = i >= 3 ? uchar(row[i - 3]) : 0, b = uchar(prior[i]), c = i >= 3 ? uchar(prior[i - 3]) : 0;
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                // Paeth picks the neighbour nearest to a+b-c, with ties going to a and then b; the
                // difference wraps modulo 256.
                rows.append(char(uchar(row[i]) - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c)));
            }
            prior = row;
        }
    }
    QByteArray ihdr;
    for (const quint32 v : {quint32(image.width()), quint32(image.height())})
        for (int s = 24; s >= 0; s -= 8)
            ihdr.append(char((v >> s) & 0xFF));
    // Bit depth 8, colour type RGB, the default compression and filter methods, and Adam7
    // interlacing.
    ihdr.append('\x08').append('\x02').append('\0').append('\0').append('\x01');
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    appendChunk(out, "IHDR", ihdr);
    // All passes go into one IDAT, in pass order.
    appendChunk(out, "IDAT", qCompress(rows, 6).mid(4)); // qCompress puts the length first
    appendChunk(out, "IEND", {});
    return out;
}

// Every setting that shapes the files goes into the stamp, so changing any of them clears the
// folder: 640x480 JPEG at quality 90, with nothing else set, stamps "v3 640x480 jpeg q90 baseline"
// and a newline.
QString stampText(const PictureSet &set)
{
    QString stamp = QStringLiteral("v%1 %2x%3 %4 q%5 %6")
                        .arg(kGeneratorVersion)
                        .arg(set.width)
                        .arg(set.height)
                        .arg(QString::fromLatin1(set.format))
                        .arg(set.quality)
                        .arg(set.progressive ? "progressive" : "baseline");
    if (set.noiseScaledDown > 1)
        stamp += QStringLiteral(" noise/%1").arg(set.noiseScaledDown);
    if (set.interlaced)
        stamp += QStringLiteral(" interlaced");
    if (set.screenshot)
        stamp += QStringLiteral(" screenshot");
    if (set.fractal)
        stamp += QStringLiteral(" fractal 64/0.85");
    for (const QSize &s : set.sizes)
        stamp += QStringLiteral(" %1x%2").arg(s.width()).arg(s.height());
    if (set.scanScript != ScanScript::None)
        stamp += QStringLiteral(" script %1 every %2").arg(int(set.scanScript)).arg(set.progressiveEvery);
    return stamp + u'\n';
}

// Builds scan lists for libjpeg's scan_info. None and Simple give an empty list; compress uses
// libjpeg's own progression for Simple.
std::vector<jpeg_scan_info> scanScript(ScanScript script)
{
    std::vector<jpeg_scan_info> scans;
    // Each scan names its components, its coefficient band Ss..Se, and its
    // successive-approximation bits Ah and Al.
    const auto add = [&](std::initializer_list<int> components, int ss, int se, int ah, int al) {
        jpeg_scan_info scan{};
        for (const int c : components)
            scan.component_index[scan.comps_in_scan++] = c;
        scan.Ss = ss;
        scan.Se = se;
        scan.Ah = ah;
        scan.Al = al;
        scans.push_back(scan);
    };
    switch (script) {
    // The DC scans run in reverse component order; then component 0's AC is split into bands 1–5
    // and 6–63, around the full AC scans of components 1 and 2.
    case ScanScript::DcReversed:
        add({2}, 0, 0, 0, 0);
        add({1}, 0, 0, 0, 0);
        add({0}, 0, 0, 0, 0);
        add({0}, 1, 5, 0, 0);
        add({1}, 1, 63, 0, 0);
        add({2}, 1, 63, 0, 0);
        add({0}, 6, 63, 0, 0);
        break;
    case ScanScript::DcApproximation:
        // A first pass at reduced precision (Al 1): DC interleaved, then each component's AC.
        add({0, 1, 2}, 0, 0, 0, 1);
        for (const int c : {0, 1, 2})
            add({c}, 1, 63, 0, 1);
        // Refinement scans (Ah 1, Al 0) add the remaining bit to DC and then to each AC.
        add({0, 1, 2}, 0, 0, 1, 0);
        for (const int c : {0, 1, 2})
            add({c}, 1, 63, 1, 0);
        break;
    case ScanScript::None:
    case ScanScript::Simple: break;
    }
    return scans;
}

// pub comes first, so the err pointer libjpeg holds can be cast back to the whole struct in
// writeFailed.
struct WriteErrors {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// libjpeg's error_exit must not return, so this prints the message and jumps back to the setjmp in
// compress.
[[noreturn]] void writeFailed(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(reinterpret_cast<WriteErrors *>(cinfo->err)->jump, 1);
}

// libjpeg's part alone, for its longjmp: nothing here needs destroying.
bool compress(jpeg_compress_struct &cinfo, WriteErrors &errors, const QImage &image, int quality, ScanScript script,
              std::vector<jpeg_scan_info> &scans, unsigned char **out, unsigned long *size)
{
    // Set before jpeg_create_compress, which reports its own errors through it.
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = writeFailed;
    // Nonzero only when writeFailed jumps back here, with compression stopped part way.
    if (setjmp(errors.jump))
        return false;
    jpeg_create_compress(&cinfo);
    // libjpeg allocates the output buffer into *out and grows it as needed; scriptedJpeg frees it.
    jpeg_mem_dest(&cinfo, out, size);
    cinfo.image_width = JDIMENSION(image.width());
    cinfo.image_height = JDIMENSION(image.height());
    // Four bytes per pixel, read straight from the QImage scanlines; the fourth byte is ignored.
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX; // Format_RGB32 in memory
    jpeg_set_defaults(&cinfo);
    // TRUE limits the quantisation tables to baseline values.
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (script == ScanScript::Simple) {
        jpeg_simple_progression(&cinfo);
    } else if (!scans.empty()) {
        // cinfo keeps a pointer into scans, so the vector belongs to the caller and must outlive
        // compression.
        cinfo.scan_info = scans.data();
        cinfo.num_scans = int(scans.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg only reads the row, so casting away const leaves the image as it was.
        auto row = const_cast<JSAMPROW>(image.constScanLine(int(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

// A JPEG of `image` (Format_RGB32) with this scan script (None: baseline).
QByteArray scriptedJpeg(const QImage &image, int quality, ScanScript script)
{
    std::vector<jpeg_scan_info> scans = scanScript(script);
    jpeg_compress_struct cinfo{};
    WriteErrors errors{};
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    const bool ok = compress(cinfo, errors, image, quality, script, scans, &buffer, &size);
    // Destroyed on both paths, including after a longjmp.
    jpeg_destroy_compress(&cinfo);
    // An empty array tells the caller that compression failed.
    QByteArray bytes = ok ? QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(size)) : QByteArray();
    std::free(buffer);
    return bytes;
}

QString readAll(const QString &path)
{
    QFile f(path);
    // A missing or unreadable file gives an empty string, which never matches a stamp, since every
    // stamp ends in a newline.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // True only when every byte was written.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Runs job(i) exactly once for each i in 0..n-1, on one thread per core. A shared atomic counter
// hands out the indices, so jobs must be able to run concurrently.
template <class F> void onEveryCore(int n, F job)
{
    std::atomic<int> next = 0;
    std::vector<std::thread> threads;
    const int cores = qMax(1, QThread::idealThreadCount());
    for (int t = 0; t < cores; ++t)
        threads.emplace_back([&] {
            for (int i; (i = next++) < n;)
                job(i);
        });
    // Joining before returning keeps alive the locals the threads reference.
    for (auto &t : threads)
        t.join();
}

} // namespace

QStringList ensurePictures(const PictureSet &set)
{
    QDir dir(set.folder);
    dir.mkpath(QStringLiteral("."));
    // Any format other than "png" gets the .jpg extension.
    const QString ext = QString::fromLatin1(qstrcmp(set.format, "png") == 0 ? "png" : "jpg");
    const QString stampPath = dir.filePath(QStringLiteral(".params"));
    // A changed or missing stamp means the pictures were made with other settings, so they are
    // removed and made again.
    if (readAll(stampPath) != stampText(set)) {
        for (const QString &old : dir.entryList({QStringLiteral("p*.jpg"), QStringLiteral("p*.png")}, QDir::Files))
            dir.remove(old);
        writeAll(stampPath, stampText(set).toUtf8());
    }
    QStringList paths;
    for (int i = 0; i < set.count; ++i)
        paths << dir.filePath(QStringLiteral("p%1.%2").arg(i, 5, 10, QChar(u'0')).arg(ext));
    // Pictures already present are kept; only the missing ones are made.
    std::vector<int> missing;
    for (int i = 0; i < set.count; ++i)
        if (!QFileInfo::exists(paths[i]))
            missing.push_back(i);
    if (!missing.empty()) {
        std::fprintf(stderr, "making %zu pictures in %s ...\n", missing.size(), qPrintable(set.folder));
        onEveryCore(int(missing.size()), [&](int m) {
            const int i = missing[size_t(m)];
            // Sizes cycle by index: with three sizes, pictures 0, 3 and 6 share the first.
            const QSize size = set.sizes.isEmpty() ? QSize(set.width, set.height) : set.sizes[i % set.sizes.size()];
            // Picture 3 at width 640 gets seed 3*7919+640 = 24397.
            const uint64_t seed = uint64_t(i) * 7919 + uint64_t(size.width());
            const QImage image = set.screenshot ? screenshotLike(size.width(), size.height(), seed)
                                 : set.fractal  ? fractalLike(size.width(), size.height(), seed)
                                                : photoLike(size.width(), size.height(), seed, set.noiseScaledDown);
            // Written under .part and renamed only when whole, so an interrupted run leaves no
            // truncated file under the final name that the exists check would take as done.
            const QString tmp = paths[i] + QStringLiteral(".part");
            if (set.interlaced) {
                if (writeAll(tmp, interlacedPng(image)))
                    QFile::rename(tmp, paths[i]);
                return;
            }
            if (set.scanScript != ScanScript::None) {
                // With progressiveEvery 3, pictures 0, 3, 6, ... use the script and the rest are
                // baseline; 0 or less counts as 1.
                const bool progressive = i % qMax(1, set.progressiveEvery) == 0;
                const QByteArray bytes = scriptedJpeg(image, set.quality, progressive ? set.scanScript : ScanScript::None);
                if (!bytes.isEmpty() && writeAll(tmp, bytes))
                    QFile::rename(tmp, paths[i]);
                else
                    std::fprintf(stderr, "cannot write %s\n", qPrintable(tmp));
                return;
            }
            QImageWriter writer(tmp, set.format);
            // PNG gets a fixed 50; other formats get the set's quality.
            writer.setQuality(qstrcmp(set.format, "png") == 0 ? 50 : set.quality);
            writer.setProgressiveScanWrite(set.progressive);
            if (writer.write(image))
                QFile::rename(tmp, paths[i]);
            else
                std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(tmp), qPrintable(writer.errorString()));
        });
    }
    return paths;
}

// Makes count JPEGs at quality 90 in mixed sizes, about a quarter of them progressive, with their
// own stamp and m-prefixed names.
QStringList ensureMixedPictures(const QString &folder, int count)
{
    QDir dir(folder);
    dir.mkpath(QStringLiteral("."));
    const QString stampPath = dir.filePath(QStringLiteral(".params"));
    const QString stamp = QStringLiteral("v%1 mixed\n").arg(kGeneratorVersion);
    if (readAll(stampPath) != stamp) {
        for (const QString &old : dir.entryList({QStringLiteral("m*.jpg")}, QDir::Files))
            dir.remove(old);
        writeAll(stampPath, stamp.toUtf8());
    }
    QStringList paths;
    for (int i = 0; i < count; ++i)
        paths << dir.filePath(QStringLiteral("m%1.jpg").arg(i, 5, 10, QChar(u'0')));
    std::vector<int> missing;
    for (int i = 0; i < count; ++i)
        if (!QFileInfo::exists(paths[i]))
            missing.push_back(i);
    if (!missing.empty()) {
        std::fprintf(stderr, "making %zu mixed pictures in %s ...\n", missing.size(), qPrintable(folder));
        onEveryCore(int(missing.size()), [&](int m) {
            const int i = missing[size_t(m)];
            // Seeded by index, so each picture always gets the same size and scan mode.
            Random r(uint64_t(i) * 104729 + 17);
            static const double kMegapixels[] = {0.3, 0.8, 2, 5, 8, 12, 16, 24};
            const double mp = kMegapixels[r.range(0, 7)];
            // A 4:3 frame of the chosen megapixels: 2 MP gives w = sqrt(2e6*4/3) ≈ 1632 and h =
            // 1224.
            const int w = int(std::sqrt(mp * 1e6 * 4 / 3)), h = w * 3 / 4;
            const QImage image = photoLike(w, h, uint64_t(i) * 7919 + 5);
            const QString tmp = paths[i] + QStringLiteral(".part");
            QImageWriter writer(tmp, "jpeg");
            writer.setQuality(90);
            // About one draw in four falls below 0.25.
            writer.setProgressiveScanWrite(r.unit() < 0.25);
            if (writer.write(image))
                QFile::rename(tmp, paths[i]);
            else
                std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(tmp), qPrintable(writer.errorString()));
        });
    }
    return paths;
}

// Fills folder with files JPEGs, plus subfolders subfolders holding perSubfolder JPEGs each.
void ensureListingTree(const QString &folder, int files, int subfolders, int perSubfolder)
{
    // The stamp is kept beside the folder, not inside it, because the folder is removed when
    // rebuilt.
    const QString stampPath = folder + QStringLiteral("/../.listing-params");
    const QString stamp = QStringLiteral("%1 %2 %3\n").arg(files).arg(subfolders).arg(perSubfolder);
    // Rebuilt when the counts differ or the folder is gone.
    if (readAll(stampPath) == stamp && QFileInfo(folder).isDir())
        return;
    std::fprintf(stderr, "making the listing tree in %s ...\n", qPrintable(folder));
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    // One tiny 16x12 JPEG is encoded once and its bytes are written to every file.
    QByteArray tiny;
    {
        QBuffer buffer(&tiny);
        buffer.open(QIODevice::WriteOnly);
        photoLike(16, 12, 1).save(&buffer, "jpeg", 80);
    }
    for (int i = 0; i < files; ++i)
        writeAll(QStringLiteral("%1/IMG_%2.jpg").arg(folder).arg(i, 5, 10, QChar(u'0')), tiny);
    for (int s = 0; s < subfolders; ++s) {
        const QString sub = QStringLiteral("%1/folder %2").arg(folder).arg(s, 3, 10, QChar(u'0'));
        QDir().mkpath(sub);
        for (int i = 0; i < perSubfolder; ++i)
            writeAll(QStringLiteral("%1/DSC_%2.jpg").arg(sub).arg(i, 4, 10, QChar(u'0')), tiny);
    }
    // The stamp is written last, so an interrupted build is redone on the next call.
    writeAll(stampPath, stamp.toUtf8());
}

// Reads each file end to end in 1 MiB pieces so the system caches its pages; files that cannot be
// opened are skipped. Returns the total bytes read.
qint64 warmPageCache(const QStringList &files)
{
    qint64 total = 0;
    std::vector<char> buffer(1 << 20);
    for (const QString &path : files) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (qint64 got; (got = f.read(buffer.data(), qint64(buffer.size()))) > 0;)
            total += got;
    }
    return total;
}

} // namespace bench
