#include "CompactBitmap.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <iterator>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <lz4.h>

namespace {

// JPEG's own limit on either side.
constexpr int kJpegMaxSide = 65500;

// The byte order of QImage's 32-bit formats in memory.
constexpr J_COLOR_SPACE kPixelsIn = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
// Decoding to the layout with alpha makes libjpeg-turbo write 0xFF there.
constexpr J_COLOR_SPACE kPixelsOut = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRA : JCS_EXT_ARGB;

struct TJpegErrors {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

[[noreturn]] void JpegFail(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<TJpegErrors *>(cinfo->err)->jump, 1);
}

void JpegQuiet(j_common_ptr, int) {}

bool IsOpaque(const QImage &bmp)
{
    if (bmp.format() == QImage::Format_RGB32)
        return true;
    const int width = bmp.width(), height = bmp.height(); // calls into Qt, not inlined
    for (int y = 0; y < height; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(bmp.constScanLine(y));
        for (int x = 0; x < width; ++x)
            if (qAlpha(line[x]) != 255)
                return false;
    }
    return true;
}

// The whole of libjpeg's work, in a frame that holds nothing to destroy, as
// its errors come back through longjmp.
bool EncodeJpeg(const QImage &bmp, int lumaStep, int chromaStep, bool halfChroma, jpeg_compress_struct &cinfo,
                TJpegErrors &errors, unsigned char *&out, unsigned long &size)
{
    if (setjmp(errors.jump))
        return false;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = JDIMENSION(bmp.width());
    cinfo.image_height = JDIMENSION(bmp.height());
    cinfo.input_components = 4;
    cinfo.in_color_space = kPixelsIn;
    jpeg_set_defaults(&cinfo);
    unsigned int luma[DCTSIZE2], chroma[DCTSIZE2];
    std::fill(std::begin(luma), std::end(luma), unsigned(lumaStep));
    std::fill(std::begin(chroma), std::end(chroma), unsigned(chromaStep));
    jpeg_add_quant_table(&cinfo, 0, luma, 100, TRUE);
    jpeg_add_quant_table(&cinfo, 1, chroma, 100, TRUE);
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = c == 0 && halfChroma ? 2 : 1;
        cinfo.comp_info[c].v_samp_factor = c == 0 && halfChroma ? 2 : 1;
    }
    cinfo.dct_method = JDCT_ISLOW;
    // The standard tables: optimal ones save about a tenth of the bytes, but
    // gathering their statistics and building them is half of the encode of
    // a small thumbnail, paid on every file of a large folder.
    cinfo.optimize_coding = FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        auto row = const_cast<JSAMPROW>(bmp.constScanLine(int(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

bool DecodeJpeg(const QByteArray &data, QImage &bmp, jpeg_decompress_struct &cinfo, TJpegErrors &errors)
{
    if (setjmp(errors.jump))
        return false;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(data.constData()), (unsigned long)data.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = kPixelsOut;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    if (int(cinfo.output_width) != bmp.width() || int(cinfo.output_height) != bmp.height())
        return false;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = bmp.scanLine(int(cinfo.output_scanline));
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
            return false;
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

QByteArray JpegAt(const QImage &bmp, int lumaStep, int chromaStep, bool halfChroma = false)
{
    jpeg_compress_struct cinfo{};
    TJpegErrors errors{};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = JpegFail;
    errors.pub.emit_message = JpegQuiet;
    unsigned char *data = nullptr;
    unsigned long size = 0;
    const bool ok = EncodeJpeg(bmp, lumaStep, chromaStep, halfChroma, cinfo, errors, data, size);
    jpeg_destroy_compress(&cinfo);
    QByteArray out;
    if (ok)
        out = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)); // no slack kept
    std::free(data);
    return out;
}

// Over the three colour channels, as PSNR of the pixels; 0 for pictures
// that cannot be compared. Both are 32 bits per pixel.
double PsnrDb(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull() || a.depth() != 32 || b.depth() != 32)
        return 0;
    // Every byte of a pixel is summed, being plain to vectorize, and the
    // alpha bytes' share taken off after.
    constexpr int kAlphaByte = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? 3 : 0;
    // A chunk of this many bytes cannot overflow 32 bits.
    constexpr int kChunk = 1 << 14;
    quint64 sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uchar *p = a.constScanLine(y);
        const uchar *q = b.constScanLine(y);
        const int bytes = a.width() * 4;
        for (int from = 0; from < bytes; from += kChunk) {
            const int to = qMin(bytes, from + kChunk);
            quint32 all = 0, alpha = 0;
            for (int i = from; i < to; ++i) {
                const int d = int(p[i]) - int(q[i]);
                all += quint32(d * d);
            }
            for (int i = from + kAlphaByte; i < to; i += 4) {
                const int d = int(p[i]) - int(q[i]);
                alpha += quint32(d * d);
            }
            sum += all - alpha;
        }
    }
    if (sum == 0)
        return 1000;
    const double mse = double(sum) / (3.0 * double(a.width()) * a.height());
    return 10 * std::log10(255.0 * 255.0 / mse);
}

// Quantizer steps from coarse to fine, for Y and for Cb and Cr; the last is
// the one that holds for any picture (see kLumaStep).
struct TSteps {
    int luma, chroma;
};
constexpr TSteps kSteps[] = {{14, 11}, {12, 10}, {10, 8}, {8, 6}, {6, 5}, {TCompactBitmap::kLumaStep, TCompactBitmap::kChromaStep}};
constexpr int kFinest = int(std::size(kSteps)) - 1;

// Neighbouring files of a folder are much alike: each loading thread starts
// where its last thumbnail ended, so that most are encoded once.
thread_local int tStartStep = 2;
// One step coarser costs about 1.5 dB; a result with less to spare than
// this is not tried coarser.
constexpr double kCoarserMayHoldDb = 1.2;
// Trying coarser costs a whole encode and decode, and mostly fails where the
// last thumbnail ended: only every so often, unless this one has much to spare.
constexpr int kTryCoarserEvery = 8;
thread_local int tSinceCoarser = 0;

// Forms below full quality, from the largest to the smallest; each is about
// 1.5 to 3 times smaller than the one before.
struct TReduced {
    int shrink, luma, chroma;
};
constexpr TReduced kReduced[] = {{1, 6, 8},   {1, 10, 14}, {1, 16, 24}, {2, 6, 8},  {2, 10, 14},
                                 {2, 16, 24}, {4, 8, 12},  {4, 16, 24}, {8, 12, 18}};
constexpr int kCoarsest = int(std::size(kReduced)) - 1;
// Where this thread's last bounded thumbnail ended: -1 at full quality.
thread_local int tReducedStart = -1;

QByteArray Lz4(const QImage &bmp)
{
    const qsizetype bytes = bmp.sizeInBytes();
    if (bytes > LZ4_MAX_INPUT_SIZE)
        return {};
    QByteArray packed(LZ4_compressBound(int(bytes)), Qt::Uninitialized);
    const int size = LZ4_compress_default(reinterpret_cast<const char *>(bmp.constBits()), packed.data(), int(bytes),
                                          int(packed.size()));
    if (size <= 0)
        return {};
    return QByteArray(packed.constData(), size);
}

bool JpegHolds(const QImage &bmp)
{
    const bool format = bmp.format() == QImage::Format_RGB32 || bmp.format() == QImage::Format_ARGB32 ||
                        bmp.format() == QImage::Format_ARGB32_Premultiplied;
    return format && bmp.width() <= kJpegMaxSide && bmp.height() <= kJpegMaxSide && IsOpaque(bmp);
}

// The picture with each side divided by `shrink`, rounded up, in its own format.
QImage Shrunk(const QImage &bmp, int shrink)
{
    if (shrink <= 1)
        return bmp;
    const QSize size(qMax(1, (bmp.width() + shrink - 1) / shrink), qMax(1, (bmp.height() + shrink - 1) / shrink));
    QImage small = bmp.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (small.format() != bmp.format())
        small = small.convertToFormat(bmp.format());
    return small;
}

} // namespace

double TCompactBitmap::PsnrDb(const QImage &a, const QImage &b) { return ::PsnrDb(a, b); }

TCompactBitmap TCompactBitmap::Encode(const QImage &bmp)
{
    TCompactBitmap out;
    if (bmp.isNull() || bmp.colorCount() > 0)
        return out; // a colour table would be lost; none of the decoders makes one
    out.FSize = bmp.size();
    out.FRatio = bmp.devicePixelRatio();
    out.FFormat = bmp.format();
    out.FBytesPerLine = bmp.bytesPerLine();

    out.FStored = bmp.size();
    if (JpegHolds(bmp)) {
        // The coarsest steps whose result, decoded, stays at kMinPsnrDb:
        // smooth thumbnails take steps two or three times those noise
        // needs, and half the bytes.
        out.FKind = TKind::Jpeg;
        double db = 0;
        const auto attempt = [&](int k) {
            TCompactBitmap c = out;
            c.FData = JpegAt(bmp, kSteps[k].luma, kSteps[k].chroma);
            db = c.FData.isEmpty() ? 0 : PsnrDb(bmp, c.Decode());
            if (db < kMinPsnrDb)
                c.FData.clear();
            return c;
        };
        int k = qBound(0, tStartStep, kFinest);
        TCompactBitmap best = attempt(k);
        if (best.FData.isEmpty()) {
            while (best.FData.isEmpty() && k < kFinest)
                best = attempt(++k);
        } else if (++tSinceCoarser >= kTryCoarserEvery || db >= kMinPsnrDb + 2 * kCoarserMayHoldDb) {
            tSinceCoarser = 0;
            while (k > 0 && db >= kMinPsnrDb + kCoarserMayHoldDb) {
                TCompactBitmap coarser = attempt(k - 1);
                if (coarser.FData.isEmpty())
                    break;
                best = std::move(coarser);
                --k;
            }
        }
        tStartStep = k;
        if (!best.FData.isEmpty())
            return best;
        out.FKind = TKind::None; // not even the finest steps: kept exactly
    }

    out.FData = Lz4(bmp);
    if (out.FData.isEmpty())
        return {};
    out.FKind = TKind::Lz4;
    return out;
}

TCompactBitmap TCompactBitmap::Encode(const QImage &bmp, qint64 maxBytes)
{
    if (maxBytes <= 0)
        return Encode(bmp);
    return EncodeBounded(bmp, maxBytes, false);
}

TCompactBitmap TCompactBitmap::EncodeFar(const QImage &bmp, qint64 maxBytes)
{
    return EncodeBounded(bmp, maxBytes > 0 ? maxBytes : std::numeric_limits<qint64>::max(), true);
}

TCompactBitmap TCompactBitmap::EncodeBounded(const QImage &bmp, qint64 maxBytes, bool far)
{
    maxBytes = qMax(maxBytes, kMinBound);
    if (bmp.isNull() || bmp.colorCount() > 0)
        return {};
    const auto fits = [&](const TCompactBitmap &c) { return !c.IsNull() && c.Bytes() <= maxBytes; };
    const auto below = [&](const QImage &small, int shrink) {
        TCompactBitmap c;
        c.FSize = bmp.size();
        c.FStored = small.size();
        c.FRatio = bmp.devicePixelRatio();
        c.FFormat = bmp.format();
        c.FBytesPerLine = bmp.bytesPerLine();
        c.FShrink = shrink;
        c.FFull = false;
        return c;
    };
    // LZ4 of the picture at a half, a quarter... of its size, until it fits:
    // one pixel always does.
    const auto smallEnough = [&](int shrink) {
        for (;; shrink *= 2) {
            const QImage small = Shrunk(bmp, shrink);
            TCompactBitmap c = below(small, shrink);
            c.FData = Lz4(small);
            if (c.FData.isEmpty())
                return TCompactBitmap();
            c.FKind = TKind::Lz4;
            if (small.size() == bmp.size()) { // nothing to shrink: exact
                c.FShrink = 1;
                c.FFull = true;
            }
            if (fits(c) || (small.width() == 1 && small.height() == 1))
                return c;
        }
    };
    if (!JpegHolds(bmp)) {
        TCompactBitmap exact = Encode(bmp);
        return fits(exact) ? exact : smallEnough(2);
    }
    const auto reduced = [&](int k) {
        const TReduced &r = kReduced[k];
        const QImage small = Shrunk(bmp, r.shrink);
        TCompactBitmap c = below(small, r.shrink);
        c.FData = JpegAt(small, r.luma, r.chroma, true);
        c.FKind = c.FData.isEmpty() ? TKind::None : TKind::Jpeg;
        return c;
    };
    // Neighbouring files are alike: each thread starts where its last ended,
    // so that full quality is searched for only while it fits.
    // Far forms never search for full quality: the first reduced form that
    // fits, made in one pass.
    int k = far ? qMax(0, tReducedStart) : tReducedStart;
    const bool fullTried = k < 0 || far;
    if (k < 0) {
        TCompactBitmap full = Encode(bmp);
        if (fits(full))
            return full;
        k = 0;
    }
    TCompactBitmap best = reduced(k);
    if (fits(best)) {
        // Finer while it fits, up to full quality.
        for (;;) {
            if (k == 0) {
                if (!fullTried) {
                    TCompactBitmap full = Encode(bmp);
                    if (fits(full)) {
                        tReducedStart = -1;
                        return full;
                    }
                }
                break;
            }
            TCompactBitmap finer = reduced(k - 1);
            if (!fits(finer))
                break;
            best = std::move(finer);
            --k;
        }
    } else {
        while (!fits(best) && k < kCoarsest)
            best = reduced(++k);
        if (!fits(best))
            best = smallEnough(kReduced[kCoarsest].shrink * 2);
    }
    tReducedStart = k;
    return best;
}

QImage TCompactBitmap::Decode() const
{
    if (IsNull())
        return {};
    const bool shrunk = FStored != FSize;
    QImage bmp(shrunk ? FStored : FSize, FFormat);
    if (bmp.isNull() || (!shrunk && bmp.bytesPerLine() != FBytesPerLine))
        return {};
    bool ok = false;
    if (FKind == TKind::Jpeg) {
        jpeg_decompress_struct cinfo{};
        TJpegErrors errors{};
        cinfo.err = jpeg_std_error(&errors.pub);
        errors.pub.error_exit = JpegFail;
        errors.pub.emit_message = JpegQuiet;
        ok = DecodeJpeg(FData, bmp, cinfo, errors);
        jpeg_destroy_decompress(&cinfo);
    } else {
        const int size = LZ4_decompress_safe(FData.constData(), reinterpret_cast<char *>(bmp.bits()), int(FData.size()),
                                             int(bmp.sizeInBytes()));
        ok = size == bmp.sizeInBytes();
    }
    if (!ok)
        return {};
    if (shrunk) {
        bmp = bmp.scaled(FSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (bmp.format() != FFormat)
            bmp = bmp.convertToFormat(FFormat);
        if (bmp.size() != FSize || bmp.bytesPerLine() != FBytesPerLine)
            return {};
    }
    bmp.setDevicePixelRatio(FRatio);
    return bmp;
}
