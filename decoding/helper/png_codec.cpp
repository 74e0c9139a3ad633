// PNG with a chunk reader of our own over ISA-L's inflate, which streams at
// more than twice zlib's speed. Metadata chunks are passed over without being
// read, a file cut off anywhere in the pixels it needs is an error rather
// than a picture with a blank rest, and a thumbnail is scaled while its rows
// arrive: an interlaced one from the first passes that hold enough samples,
// the rest of the file unread.
#include "box_scaler.h"
#include "codec.h"

#include "error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

namespace decoding {
namespace {

// Deflate packs at most 1032 bytes into one, so even a 1-bit picture needs
// a byte per 8256 pixels; a file far smaller than its header's claim is
// forged or cut off.
constexpr qint64 kPixelsPerByteAtMost = 10'000;
// A row of more bytes than this is refused (8 million 16-bit RGBA pixels).
constexpr qint64 kMaxRowBytes = qint64(64) << 20;
// Rows are inflated in blocks of about this many bytes.
constexpr size_t kBlockBytes = 64 << 10;
// Pixels are converted to ARGB this many at a time.
constexpr int kSpan = 1024;

[[noreturn]] void fail(const char *message) { throw platform::Error(QString::fromLatin1(message)); }

quint32 be32(const uchar *p) { return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3]; }

// The file, read through a buffer; what is passed over is not read.
class Reader {
public:
    explicit Reader(int fd) : FFd(fd) {}

    void read(void *data, size_t n)
    {
        auto *out = static_cast<uchar *>(data);
        while (n > 0) {
            const size_t got = peek(n);
            std::memcpy(out, FBuffer + FPos, got);
            FPos += got;
            out += got;
            n -= got;
        }
    }
    // At least one and at most `n` bytes at data(), without consuming them.
    size_t peek(size_t n)
    {
        if (FPos == FEnd)
            fill();
        return std::min(n, FEnd - FPos);
    }
    const uchar *data() const { return FBuffer + FPos; }
    void consume(size_t n) { FPos += n; }
    void skip(quint64 n)
    {
        const size_t here = size_t(std::min<quint64>(n, FEnd - FPos));
        FPos += here;
        n -= here;
        if (n > 0 && ::lseek(FFd, off_t(n), SEEK_CUR) < 0)
            fail("cannot read the file");
    }

private:
    void fill()
    {
        for (;;) {
            const ssize_t n = ::read(FFd, FBuffer, sizeof FBuffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail("picture data cut off");
            FPos = 0;
            FEnd = size_t(n);
            return;
        }
    }

    int FFd;
    size_t FPos = 0, FEnd = 0;
    uchar FBuffer[64 << 10];
};

struct Header {
    quint32 width = 0, height = 0;
    int depth = 0, colorType = 0;
    bool interlaced = false;
    int channels() const { return colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1; }
    int bitsPerPixel() const { return channels() * depth; }
    qint64 rowBytes(qint64 pixels) const { return (pixels * bitsPerPixel() + 7) / 8; }
};

bool validDepth(int colorType, int depth)
{
    switch (colorType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

// The IDAT chunks as one stream of inflated bytes.
class Inflater {
public:
    explicit Inflater(Reader &reader, quint32 firstLength) : FReader(reader), FLeft(firstLength)
    {
        isal_inflate_init(FState.get());
        FState->crc_flag = ISAL_ZLIB; // checks the stream's Adler-32
    }

    // Fills `out` with the next `n` bytes or throws.
    void take(uchar *out, size_t n)
    {
        inflate_state &st = *FState;
        while (n > 0) {
            st.next_out = out;
            st.avail_out = quint32(std::min<size_t>(n, 1u << 30));
            const quint32 before = st.avail_in;
            const quint32 room = st.avail_out;
            if (isal_inflate(&st) < 0)
                fail("picture data corrupt");
            const size_t made = room - st.avail_out;
            out += made;
            n -= made;
            if (n == 0 || made > 0)
                continue;
            // Nothing came out: ISA-L holds no output back, so it wants
            // more of the stream, or the stream has ended early.
            if (st.block_state == ISAL_BLOCK_FINISH)
                fail("picture data cut off");
            if (st.avail_in == 0)
                nextInput();
            else if (st.avail_in == before)
                fail("picture data corrupt");
        }
    }

private:
    // Hands the inflater the next piece of IDAT data, crossing to the next
    // IDAT chunk (after checking the CRC of this one) where one ends.
    void nextInput()
    {
        while (FLeft == 0) {
            uchar crc[4];
            FReader.read(crc, 4);
            if (be32(crc) != FCrc)
                fail("picture data corrupt");
            uchar head[8];
            FReader.read(head, 8);
            if (std::memcmp(head + 4, "IDAT", 4) != 0)
                fail("picture data cut off");
            FLeft = be32(head);
            if (FLeft > 0x7FFFFFFFu)
                fail("picture data corrupt");
            FCrc = crc32_gzip_refl(0, head + 4, 4);
        }
        const size_t n = FReader.peek(FLeft);
        uchar *data = const_cast<uchar *>(FReader.data());
        FCrc = crc32_gzip_refl(FCrc, data, n);
        FReader.consume(n); // stays in the buffer until the inflater has taken it
        FLeft -= quint32(n);
        FState->next_in = data;
        FState->avail_in = quint32(n);
    }

    Reader &FReader;
    quint32 FLeft;
    quint32 FCrc = crc32_gzip_refl(0, reinterpret_cast<const uchar *>("IDAT"), 4);
    std::unique_ptr<inflate_state> FState = std::make_unique<inflate_state>();
};

#ifdef __SSE2__
// Filters on whole pixels of 3 or 4 bytes in 16-bit lanes. A pixel is read
// as 4 bytes, so a row of 3-byte pixels needs one byte after it (the
// buffers have kSlack); the fourth lane of such a pixel is never stored.
template <size_t bpp> __m128i loadPixel(const uchar *p)
{
    quint32 v;
    std::memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), _mm_setzero_si128());
}

template <size_t bpp> void storePixel(uchar *p, __m128i v)
{
    const quint32 out = quint32(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
    std::memcpy(p, &out, bpp);
}

// x plus the Paeth predictor of a (left), b (above) and c (above left):
// a if it is nearest, else b if nearer than c, else c.
inline __m128i paethStep(__m128i a, __m128i b, __m128i c, __m128i x)
{
    const __m128i zero = _mm_setzero_si128();
    const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    const __m128i p = _mm_sub_epi16(b, c), q = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(p), pb = abs16(q), pc = abs16(_mm_add_epi16(p, q));
    const __m128i cNearer = _mm_cmpgt_epi16(pb, pc);
    const __m128i bOrC = _mm_xor_si128(b, _mm_and_si128(cNearer, _mm_xor_si128(b, c)));
    const __m128i notA = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
    const __m128i nearest = _mm_xor_si128(a, _mm_and_si128(notA, _mm_xor_si128(a, bOrC)));
    return _mm_and_si128(_mm_add_epi16(x, nearest), _mm_set1_epi16(0xFF));
}

// K consecutive Paeth rows at once: one pixel's predictor waits on the pixel
// before it, so a single row is a chain of dependent steps; row k runs one
// pixel behind row k - 1, whose output it takes as its row above, and the
// K chains overlap. row[0]'s row above is `prior`.
template <size_t bpp, int K> void paethRows(uchar *const *row, const uchar *prior, size_t pixels)
{
    __m128i a[K], c[K];
    for (int k = 0; k < K; ++k)
        a[k] = c[k] = _mm_setzero_si128();
    const auto step = [&](int k, size_t j) {
        const __m128i b = k == 0 ? loadPixel<bpp>(prior + j * bpp) : a[k - 1];
        a[k] = paethStep(a[k], b, c[k], loadPixel<bpp>(row[k] + j * bpp));
        storePixel<bpp>(row[k] + j * bpp, a[k]);
        c[k] = b;
    };
    // At step t row k is at pixel t - k; rows are taken last to first so
    // that each reads the output of the row above from the step before.
    const size_t steps = pixels + K - 1;
    for (size_t t = 0; t < steps; ++t) {
        if (t >= size_t(K - 1) && t < pixels) {
            for (int k = K - 1; k >= 0; --k)
                step(k, t - size_t(k));
            continue;
        }
        for (int k = K - 1; k >= 0; --k)
            if (t >= size_t(k) && t - size_t(k) < pixels)
                step(k, t - size_t(k));
    }
}

template <size_t bpp> void subSse2(uchar *row, size_t pixels)
{
    __m128i a = _mm_setzero_si128();
    for (size_t j = 0; j < pixels; ++j) {
        a = _mm_add_epi8(a, loadPixel<bpp>(row + j * bpp));
        a = _mm_and_si128(a, _mm_set1_epi16(0xFF));
        storePixel<bpp>(row + j * bpp, a);
    }
}

template <size_t bpp> void averageSse2(uchar *row, const uchar *prior, size_t pixels)
{
    __m128i a = _mm_setzero_si128();
    for (size_t j = 0; j < pixels; ++j) {
        const __m128i mean = _mm_srli_epi16(_mm_add_epi16(a, loadPixel<bpp>(prior + j * bpp)), 1);
        a = _mm_and_si128(_mm_add_epi16(loadPixel<bpp>(row + j * bpp), mean), _mm_set1_epi16(0xFF));
        storePixel<bpp>(row + j * bpp, a);
    }
}
#endif

// Bytes a row buffer holds past its end, for the filters' 4-byte reads.
constexpr size_t kSlack = 16;

void unfilter(int type, uchar *row, const uchar *prior, size_t n, size_t bpp)
{
#ifdef __SSE2__
    const bool wholePixels = (bpp == 3 || bpp == 4) && n % bpp == 0;
#endif
    switch (type) {
    case 0: return;
    case 1:
#ifdef __SSE2__
        if (wholePixels) {
            bpp == 3 ? subSse2<3>(row, n / 3) : subSse2<4>(row, n / 4);
            return;
        }
#endif
        for (size_t i = bpp; i < n; ++i)
            row[i] = uchar(row[i] + row[i - bpp]);
        return;
    case 2: {
        size_t i = 0;
#ifdef __SSE2__
        for (; i + 16 <= n; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prior + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(row + i), _mm_add_epi8(x, b));
        }
#endif
        for (; i < n; ++i)
            row[i] = uchar(row[i] + prior[i]);
        return;
    }
    case 3:
#ifdef __SSE2__
        if (wholePixels) {
            bpp == 3 ? averageSse2<3>(row, prior, n / 3) : averageSse2<4>(row, prior, n / 4);
            return;
        }
#endif
        for (size_t i = 0; i < bpp && i < n; ++i)
            row[i] = uchar(row[i] + (prior[i] >> 1));
        for (size_t i = bpp; i < n; ++i)
            row[i] = uchar(row[i] + ((row[i - bpp] + prior[i]) >> 1));
        return;
    case 4:
#ifdef __SSE2__
        if (wholePixels) {
            uchar *const rows[1] = {row};
            bpp == 3 ? paethRows<3, 1>(rows, prior, n / 3) : paethRows<4, 1>(rows, prior, n / 4);
            return;
        }
#endif
        for (size_t i = 0; i < bpp && i < n; ++i)
            row[i] = uchar(row[i] + prior[i]);
        for (size_t i = bpp; i < n; ++i) {
            const int a = row[i - bpp], b = prior[i], c = prior[i - bpp];
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            row[i] = uchar(row[i] + p);
        }
        return;
    default: fail("picture data corrupt");
    }
}

// Unfilters rows [0, count) of a block, `stride` bytes apart with their
// filter bytes first, the first of them under `prior`; runs of Paeth rows
// of whole 3- or 4-byte pixels go together.
void unfilterBlock(uchar *block, size_t count, size_t stride, const uchar *prior, size_t bpp)
{
    const size_t n = stride - 1;
    for (size_t i = 0; i < count;) {
        uchar *r = block + i * stride;
        size_t run = 1;
#ifdef __SSE2__
        constexpr size_t kMostRows = 4;
        if (r[0] == 4 && (bpp == 3 || bpp == 4) && n % bpp == 0)
            while (run < kMostRows && i + run < count && r[run * stride] == 4)
                ++run;
        if (run > 1) {
            uchar *rows[kMostRows];
            for (size_t k = 0; k < run; ++k)
                rows[k] = r + k * stride + 1;
            const size_t pixels = n / bpp;
            switch (run * 8 + bpp) {
            case 2 * 8 + 3: paethRows<3, 2>(rows, prior, pixels); break;
            case 3 * 8 + 3: paethRows<3, 3>(rows, prior, pixels); break;
            case 4 * 8 + 3: paethRows<3, 4>(rows, prior, pixels); break;
            case 2 * 8 + 4: paethRows<4, 2>(rows, prior, pixels); break;
            case 3 * 8 + 4: paethRows<4, 3>(rows, prior, pixels); break;
            default: paethRows<4, 4>(rows, prior, pixels); break;
            }
        } else
#endif
        {
            unfilter(r[0], r + 1, prior, n, bpp);
        }
        prior = r + (run - 1) * stride + 1;
        i += run;
    }
}

class Decoder {
public:
    Decoder(int fd, qint64 fileSize) : FReader(fd), FFileSize(fileSize)
    {
        for (QRgb &c : FPalette)
            c = qRgba(0, 0, 0, 255);
    }

    QImage decode(int box)
    {
        readHeader();
        const QSize source(int(FHead.width), int(FHead.height));
        const QSize target = fitIntoBox(source, box);
        if (box <= 0 || target == source) {
            FWhole = QImage(source, FAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
            if (FWhole.isNull())
                fail("out of memory");
            readPixels(FHead.interlaced ? 7 : 0);
            return std::move(FWhole);
        }
        FScaler = std::make_unique<BoxScaler>(source, target);
        readPixels(FHead.interlaced ? passesFor(target) : 0);
        return FScaler->result();
    }

private:
    // Adam7: where each pass starts and its steps, and the spacing of the
    // samples once passes 1..k are in.
    static constexpr int kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kDx[7] = {8, 8, 4, 4, 2, 2, 1};
    static constexpr int kY0[7] = {0, 0, 4, 0, 2, 0, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
    static constexpr int kSpacingX[7] = {8, 4, 4, 2, 2, 1, 1}, kSpacingY[7] = {8, 8, 4, 4, 2, 2, 1};

    // The first passes that give four samples per thumbnail pixel each way.
    // The passes sample rather than average, so grain and fine patterns
    // alias: measured on photo-like pictures and screenshots at 100, two
    // samples gave a median of 34.6 dB against the whole picture scaled,
    // four 42.7 dB, while still reading a sixteenth of a 1920x1080 file.
    int passesFor(QSize target) const
    {
        for (int k = 1; k < 7; ++k) {
            const qint64 columns = (qint64(FHead.width) + kSpacingX[k - 1] - 1) / kSpacingX[k - 1];
            const qint64 rows = (qint64(FHead.height) + kSpacingY[k - 1] - 1) / kSpacingY[k - 1];
            if (columns >= 4 * qint64(target.width()) && rows >= 4 * qint64(target.height()))
                return k;
        }
        return 7;
    }

    void readHeader()
    {
        uchar sig[8];
        FReader.read(sig, 8);
        if (std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) != 0)
            fail("not a PNG file");
        uchar ihdr[8 + 13 + 4];
        FReader.read(ihdr, sizeof ihdr);
        if (be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0)
            fail("unsupported PNG");
        if (crc32_gzip_refl(0, ihdr + 4, 17) != be32(ihdr + 21))
            fail("picture data corrupt");
        const uchar *d = ihdr + 8;
        FHead.width = be32(d);
        FHead.height = be32(d + 4);
        FHead.depth = d[8];
        FHead.colorType = d[9];
        if (FHead.width == 0 || FHead.height == 0 || FHead.width > 0x7FFFFFFFu || FHead.height > 0x7FFFFFFFu
            || !validDepth(FHead.colorType, FHead.depth) || d[10] != 0 || d[11] != 0 || d[12] > 1)
            fail("unsupported PNG");
        FHead.interlaced = d[12] == 1;
        const qint64 pixels = qint64(FHead.width) * FHead.height;
        if (pixels > kMaxPicturePixels || FHead.rowBytes(FHead.width) > kMaxRowBytes)
            fail("picture too large");
        if (FFileSize < pixels / kPixelsPerByteAtMost)
            fail("picture data missing");

        bool palette = false;
        for (;;) {
            uchar head[8];
            FReader.read(head, 8);
            const quint32 length = be32(head);
            const uchar *type = head + 4;
            if (length > 0x7FFFFFFFu)
                fail("picture data corrupt");
            for (int i = 0; i < 4; ++i)
                if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z')))
                    fail("picture data corrupt");
            if (std::memcmp(type, "IDAT", 4) == 0) {
                if (FHead.colorType == 3 && !palette)
                    fail("unsupported PNG");
                FFirstIdat = length;
                break;
            }
            if (std::memcmp(type, "PLTE", 4) == 0) {
                if (palette || length == 0 || length > 768 || length % 3 != 0)
                    fail("unsupported PNG");
                uchar body[768 + 4];
                FReader.read(body, length + 4);
                if (crc32_gzip_refl(crc32_gzip_refl(0, type, 4), body, length) != be32(body + length))
                    fail("picture data corrupt");
                palette = true;
                for (quint32 i = 0; i < length / 3; ++i)
                    FPalette[i] = qRgba(body[3 * i], body[3 * i + 1], body[3 * i + 2], 255);
            } else if (std::memcmp(type, "tRNS", 4) == 0 && length <= 256 && FHead.colorType != 4 && FHead.colorType != 6) {
                uchar body[256 + 4];
                FReader.read(body, length + 4);
                // A damaged transparency chunk is dropped, as libpng does.
                if (crc32_gzip_refl(crc32_gzip_refl(0, type, 4), body, length) == be32(body + length))
                    readTransparency(body, length);
            } else if (std::memcmp(type, "IEND", 4) == 0) {
                fail("picture data missing");
            } else if (!(type[0] & 0x20) && std::memcmp(type, "IHDR", 4) != 0) {
                fail("unsupported PNG"); // a critical chunk we do not know
            } else if (std::memcmp(type, "IHDR", 4) == 0) {
                fail("picture data corrupt");
            } else {
                FReader.skip(quint64(length) + 4); // metadata: not read
            }
        }
        FAlpha = FAlpha || FHead.colorType == 4 || FHead.colorType == 6;
    }

    void readTransparency(const uchar *body, quint32 length)
    {
        if (FHead.colorType == 3) {
            for (quint32 i = 0; i < length; ++i)
                FPalette[i] = (FPalette[i] & 0x00FFFFFF) | QRgb(body[i]) << 24;
            FAlpha = length > 0;
        } else if (FHead.colorType == 0 && length == 2) {
            FKey[0] = int(body[0]) << 8 | body[1];
            FKeyed = FAlpha = true;
        } else if (FHead.colorType == 2 && length == 6) {
            for (int c = 0; c < 3; ++c)
                FKey[c] = int(body[2 * c]) << 8 | body[2 * c + 1];
            FKeyed = FAlpha = true;
        }
    }

    // Sample i of a row of samples of `depth` bits.
    static int sample(const uchar *row, qint64 i, int depth)
    {
        switch (depth) {
        case 8: return row[i];
        case 16: return int(row[2 * i]) << 8 | row[2 * i + 1];
        default: {
            const qint64 bit = i * depth;
            return (row[bit >> 3] >> (8 - depth - int(bit & 7))) & ((1 << depth) - 1);
        }
        }
    }

    // 16 bits to 8 with rounding, as libpng's scaling does.
    static int to8(int v, int depth)
    {
        switch (depth) {
        case 16: return (v * 255 + 32895) >> 16;
        case 8: return v;
        case 4: return v * 17;
        case 2: return v * 85;
        default: return v * 255;
        }
    }

    // Pixels [first, first + n) of an unfiltered row as straight ARGB.
    void convert(const uchar *row, qint64 first, int n, QRgb *out) const
    {
        const int depth = FHead.depth;
        switch (FHead.colorType) {
        case 0:
            for (int i = 0; i < n; ++i) {
                const int v = sample(row, first + i, depth), g = to8(v, depth);
                out[i] = qRgba(g, g, g, FKeyed && v == FKey[0] ? 0 : 255);
            }
            break;
        case 3:
            for (int i = 0; i < n; ++i)
                out[i] = FPalette[sample(row, first + i, depth)];
            break;
        case 4:
            for (int i = 0; i < n; ++i) {
                const qint64 s = 2 * (first + i);
                const int g = to8(sample(row, s, depth), depth);
                out[i] = qRgba(g, g, g, to8(sample(row, s + 1, depth), depth));
            }
            break;
        case 2:
            if (depth == 8 && !FKeyed) {
                const uchar *p = row + 3 * first;
                for (int i = 0; i < n; ++i, p += 3)
                    out[i] = qRgb(p[0], p[1], p[2]);
                break;
            }
            for (int i = 0; i < n; ++i) {
                const qint64 s = 3 * (first + i);
                const int r = sample(row, s, depth), g = sample(row, s + 1, depth), b = sample(row, s + 2, depth);
                const bool clear = FKeyed && r == FKey[0] && g == FKey[1] && b == FKey[2];
                out[i] = qRgba(to8(r, depth), to8(g, depth), to8(b, depth), clear ? 0 : 255);
            }
            break;
        default: // 6
            if (depth == 8) {
                const uchar *p = row + 4 * first;
                for (int i = 0; i < n; ++i, p += 4)
                    out[i] = qRgba(p[0], p[1], p[2], p[3]);
                break;
            }
            for (int i = 0; i < n; ++i) {
                const qint64 s = 4 * (first + i);
                out[i] = qRgba(to8(sample(row, s, 16), 16), to8(sample(row, s + 1, 16), 16), to8(sample(row, s + 2, 16), 16),
                               to8(sample(row, s + 3, 16), 16));
            }
            break;
        }
    }

    // A finished row of pass `pass` (0: not interlaced) with `width` samples.
    void emitRow(int pass, qint64 y, qint64 width, const uchar *row, int spacingY)
    {
        const int x0 = pass ? kX0[pass - 1] : 0, dx = pass ? kDx[pass - 1] : 1;
        QRgb span[kSpan];
        if (FScaler) {
            // 8-bit RGB and RGBA go to the scaler as they are.
            if (FHead.depth == 8 && ((FHead.colorType == 2 && !FKeyed) || FHead.colorType == 6)) {
                if (FHead.colorType == 2) {
                    FScaler->addRgbRow(row, int(y), spacingY);
                    return;
                }
                FScaler->addRgba(0, int(width), row);
                FScaler->endRow(int(y), spacingY);
                return;
            }
            for (qint64 first = 0; first < width; first += kSpan) {
                const int n = int(std::min<qint64>(kSpan, width - first));
                convert(row, first, n, span);
                FScaler->addSamples(int(first), n, span);
            }
            FScaler->endRow(int(y), spacingY);
            return;
        }
        auto *line = reinterpret_cast<QRgb *>(FWhole.scanLine(int(y)));
        if (dx == 1) {
            for (qint64 first = 0; first < width; first += kSpan)
                convert(row, first, int(std::min<qint64>(kSpan, width - first)), line + first);
            return;
        }
        for (qint64 first = 0; first < width; first += kSpan) {
            const int n = int(std::min<qint64>(kSpan, width - first));
            convert(row, first, n, span);
            for (int i = 0; i < n; ++i)
                line[x0 + (first + i) * dx] = span[i];
        }
    }

    // The pixel data: every row, or passes 1..passes of an interlaced file.
    void readPixels(int passes)
    {
        Inflater inflater(FReader, FFirstIdat);
        const size_t bpp = size_t(std::max(1, FHead.bitsPerPixel() / 8));
        const int spacingX = passes ? kSpacingX[passes - 1] : 1, spacingY = passes ? kSpacingY[passes - 1] : 1;
        for (int pass = passes ? 1 : 0; pass <= passes; ++pass) {
            const qint64 x0 = pass ? kX0[pass - 1] : 0, dx = pass ? kDx[pass - 1] : 1;
            const qint64 y0 = pass ? kY0[pass - 1] : 0, dy = pass ? kDy[pass - 1] : 1;
            const qint64 width = FHead.width > x0 ? (FHead.width - x0 + dx - 1) / dx : 0;
            const qint64 height = FHead.height > y0 ? (FHead.height - y0 + dy - 1) / dy : 0;
            if (width == 0 || height == 0)
                continue; // an empty pass has no bytes at all
            if (FScaler)
                FScaler->setColumns(int(x0), int(dx), int(width), spacingX);
            const size_t stride = size_t(FHead.rowBytes(width)) + 1;
            const size_t perBlock = std::clamp<size_t>(kBlockBytes / stride, 1, size_t(height));
            std::vector<uchar> block(stride * perBlock + kSlack), prior(stride + kSlack, 0);
            for (qint64 row = 0; row < height;) {
                const size_t n = size_t(std::min<qint64>(qint64(perBlock), height - row));
                if (row > 0) // the last row of the block before, which the next take overwrites
                    std::memcpy(prior.data(), block.data() + (perBlock - 1) * stride, stride);
                inflater.take(block.data(), n * stride);
                unfilterBlock(block.data(), n, stride, prior.data() + 1, bpp);
                for (size_t i = 0; i < n; ++i, ++row)
                    emitRow(pass, y0 + row * dy, width, block.data() + i * stride + 1, spacingY);
            }
        }
        // What follows the pixels is metadata only; it is not read.
    }

    Reader FReader;
    qint64 FFileSize;
    Header FHead;
    QRgb FPalette[256];
    int FKey[3] = {-1, -1, -1};
    bool FKeyed = false, FAlpha = false;
    quint32 FFirstIdat = 0;
    QImage FWhole;
    std::unique_ptr<BoxScaler> FScaler;
};

} // namespace

QImage decodePng(int fd, int box)
{
    auto decoder = std::make_unique<Decoder>(fd, fileSize(fd));
    return decoder->decode(box);
}

} // namespace decoding
