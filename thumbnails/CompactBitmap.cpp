#include "CompactBitmap.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <iterator>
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
    for (int y = 0; y < bmp.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(bmp.constScanLine(y));
        for (int x = 0; x < bmp.width(); ++x)
            if (qAlpha(line[x]) != 255)
                return false;
    }
    return true;
}

// The whole of libjpeg's work, in a frame that holds nothing to destroy, as
// its errors come back through longjmp.
bool EncodeJpeg(const QImage &bmp, int lumaStep, int chromaStep, jpeg_compress_struct &cinfo, TJpegErrors &errors,
                unsigned char *&out, unsigned long &size)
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
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.optimize_coding = TRUE; // a few percent smaller, for a second pass over data already in memory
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

QByteArray JpegAt(const QImage &bmp, int lumaStep, int chromaStep)
{
    jpeg_compress_struct cinfo{};
    TJpegErrors errors{};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = JpegFail;
    errors.pub.emit_message = JpegQuiet;
    unsigned char *data = nullptr;
    unsigned long size = 0;
    const bool ok = EncodeJpeg(bmp, lumaStep, chromaStep, cinfo, errors, data, size);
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

    const bool jpegFormat = bmp.format() == QImage::Format_RGB32 || bmp.format() == QImage::Format_ARGB32 ||
                            bmp.format() == QImage::Format_ARGB32_Premultiplied;
    if (jpegFormat && bmp.width() <= kJpegMaxSide && bmp.height() <= kJpegMaxSide && IsOpaque(bmp)) {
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
        } else {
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

    const qsizetype bytes = bmp.sizeInBytes();
    if (bytes > LZ4_MAX_INPUT_SIZE)
        return {};
    QByteArray packed(LZ4_compressBound(int(bytes)), Qt::Uninitialized);
    const int size = LZ4_compress_default(reinterpret_cast<const char *>(bmp.constBits()), packed.data(), int(bytes),
                                          int(packed.size()));
    if (size <= 0)
        return {};
    out.FData = QByteArray(packed.constData(), size);
    out.FKind = TKind::Lz4;
    return out;
}

QImage TCompactBitmap::Decode() const
{
    if (IsNull())
        return {};
    QImage bmp(FSize, FFormat);
    if (bmp.isNull() || bmp.bytesPerLine() != FBytesPerLine)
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
    bmp.setDevicePixelRatio(FRatio);
    return bmp;
}
