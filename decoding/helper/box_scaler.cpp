/*
 * Scales down by area: every sample is added to the target pixels its cell overlaps, weighted by
 * the overlap in whole units of 1/source length, and result divides once at the end. setColumns
 * sets the sample layout before rows arrive. A row then comes either as addSamples or addRgba
 * calls ended by endRow, or as one addRgbRow call. Each fills the row sums FRun and FParts, which
 * addToTarget weighs vertically into FSum and then clears. Opaque RGB rows are first summed
 * bytewise in FColumns, so flushColumns must run before anything else touches the row sums.
 */
#include "box_scaler.h"

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace decoding {

BoxScaler::BoxScaler(QSize source, QSize target)
    : FSource(source), FTarget(target), FRun(size_t(target.width()) * 4), FParts(size_t(target.width()) * 4 + 4),
      FSum(size_t(target.width()) * size_t(target.height()) * 4)
{
}

// The cell [from, to) of a source axis in target pixels.
BoxScaler::Tap BoxScaler::tapFor(qint64 from, qint64 to, qint64 sourceLength, qint64 targetLength)
{
    // a and b are the cell's ends in 1/sourceLength target pixels. With cellWidth * targetLength
    // at most sourceLength, b - a is at most sourceLength, so a cell reaches two target pixels at
    // most. Source 10, target 4, cell [2, 3): a = 8, b = 12, index 0, boundary 10, giving weight 2
    // to pixel 0 and 2 to pixel 1.
    const qint64 a = from * targetLength, b = to * targetLength;
    const qint64 index = a / sourceLength;
    const qint64 boundary = (index + 1) * sourceLength;
    if (b <= boundary)
        return {int(index), b - a, 0};
    return {int(index), boundary - a, b - boundary};
}

void BoxScaler::setColumns(int x0, int dx, int count, int cellWidth)
{
    // Pending column sums were laid out by the old FIndex, so they reach the target before it
    // changes.
    flushColumns();
    const qint64 w = FSource.width();
    FFull = qint64(cellWidth) * FTarget.width();
    FIndex.resize(size_t(count));
    FSplit.clear();
    for (int j = 0; j < count; ++j) {
        const qint64 x = qint64(x0) + qint64(j) * dx;
        const Tap t = tapFor(x, std::min(x + cellWidth, w), w, FTarget.width());
        // A sample cut at the right edge weighs less than FFull, so it joins the split list even
        // when it lies in one pixel.
        if (t.w1 == 0 && t.w0 == FFull) {
            FIndex[size_t(j)] = t.index;
        } else {
            FIndex[size_t(j)] = -1 - int(FSplit.size());
            FSplit.push_back(t);
        }
    }
    std::fill(FRun.begin(), FRun.end(), 0);
    std::fill(FParts.begin(), FParts.end(), 0);
}

// Whole samples all weigh FFull, so they go into FRun unweighted and are multiplied once in
// addToTarget; split ones go into FParts already weighted.
template <class Pixel> void BoxScaler::add(int first, int count, Pixel pixel)
{
    // Neighbouring samples mostly fall into one target pixel: they are
    // summed in registers and added to the row once per target pixel.
    quint64 *run = FRun.data();
    const int *index = FIndex.data() + first;
    int current = -1;
    quint64 b = 0, g = 0, r = 0, a = 0;
    const auto flush = [&] {
        if (current >= 0) {
            quint64 *o = run + size_t(current) * 4;
            o[0] += b;
            o[1] += g;
            o[2] += r;
            o[3] += a;
        }
        b = g = r = a = 0;
    };
    for (int j = 0; j < count; ++j) {
        const QRgb p = pixel(j);
        const int i = index[j];
        if (i >= 0) {
            if (i != current) {
                flush();
                current = i;
            }
            b += p & 0xFF;
            g += (p >> 8) & 0xFF;
            r += (p >> 16) & 0xFF;
            a += p >> 24;
            continue;
        }
        const Tap &t = FSplit[size_t(-1 - i)];
        qint64 *o = FParts.data() + size_t(t.index) * 4;
        for (int c = 0; c < 4; ++c) {
            const qint64 v = (p >> (8 * c)) & 0xFF;
            o[c] += t.w0 * v;
            o[c + 4] += t.w1 * v; // the spare entry past the last pixel takes zero weights
        }
    }
    flush();
}

void BoxScaler::addSamples(int first, int count, const QRgb *samples)
{
    // First, because addToTarget clears FRun and would send this row's samples to the summed rows'
    // target row.
    flushColumns();
    // Alpha 255 needs no premultiplying.
    add(first, count, [samples](int j) { return samples[j] >= 0xFF000000u ? samples[j] : qPremultiply(samples[j]); });
}

void BoxScaler::addRgba(int first, int count, const uchar *rgba)
{
    flushColumns();
    add(first, count, [rgba](int j) {
        const uchar *p = rgba + 4 * j;
        const QRgb c = qRgba(p[0], p[1], p[2], p[3]);
        return p[3] == 255 ? c : qPremultiply(c);
    });
}

// The min cuts a cell that passes the bottom edge, so its weight counts only real rows.
void BoxScaler::endRow(int y, int cellHeight)
{
    const qint64 h = FSource.height();
    addToTarget(tapFor(y, std::min<qint64>(qint64(y) + cellHeight, h), h, FTarget.height()));
}

void BoxScaler::addToTarget(const Tap &t)
{
    const size_t n = size_t(FTarget.width()) * 4;
    double *to = FSum.data() + size_t(t.index) * n;
    for (size_t i = 0; i < n; ++i) {
        // FRun * FFull puts whole samples in FParts' units; with the vertical weight, a fully
        // covered target pixel gathers sourceWidth * sourceHeight in all.
        const double v = double(qint64(FRun[i]) * FFull + FParts[i]);
        to[i] += double(t.w0) * v;
        if (t.w1 > 0)
            to[i + n] += double(t.w1) * v;
    }
    std::fill(FRun.begin(), FRun.end(), 0);
    std::fill(FParts.begin(), FParts.end(), 0);
}

void BoxScaler::addRgbRow(const uchar *rgb, int y, int cellHeight)
{
    const qint64 h = FSource.height();
    const Tap t = tapFor(y, std::min<qint64>(qint64(y) + cellHeight, h), h, FTarget.height());
    // Column sums get one vertical weight, so a row split between two target rows takes the
    // general path as opaque samples.
    if (t.w1 > 0) { // split between two target rows
        flushColumns();
        add(0, int(FIndex.size()), [rgb](int j) {
            const uchar *p = rgb + 3 * j;
            return qRgb(p[0], p[1], p[2]);
        });
        addToTarget(t);
        return;
    }
    // Sums of up to 257 bytes fit 16 bits.
    constexpr int kMostSummedRows = 257;
    // Summed rows must share the tap, whose weight flushColumns applies once; a row cut at the
    // bottom edge has a smaller w0 and starts new sums. 257 rows of 255 make 65535, the most 16
    // bits hold.
    if (FSummedRows > 0 && (t.index != FSummedTap.index || t.w0 != FSummedTap.w0 || FSummedRows == kMostSummedRows))
        flushColumns();
    const size_t n = FIndex.size() * 3;
    if (FColumns.size() < n)
        FColumns.resize(n);
    quint16 *sum = FColumns.data();
    size_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    // Each pass widens 16 bytes into two vectors of eight 16-bit lanes and adds them; the scalar
    // loop takes the rest.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rgb + i));
        auto *s = reinterpret_cast<__m128i *>(sum + i);
        _mm_storeu_si128(s, _mm_add_epi16(_mm_loadu_si128(s), _mm_unpacklo_epi8(v, zero)));
        _mm_storeu_si128(s + 1, _mm_add_epi16(_mm_loadu_si128(s + 1), _mm_unpackhi_epi8(v, zero)));
    }
#endif
    for (; i < n; ++i)
        sum[i] = quint16(sum[i] + rgb[i]);
    FSummedTap = t;
    ++FSummedRows;
}

void BoxScaler::flushColumns()
{
    if (FSummedRows == 0)
        return;
    const quint64 alpha = 255u * quint64(FSummedRows);
    const quint16 *s = FColumns.data();
    quint64 *run = FRun.data();
    for (size_t j = 0; j < FIndex.size(); ++j, s += 3) {
        const int i = FIndex[j];
        if (i >= 0) {
            quint64 *o = run + size_t(i) * 4;
            // FColumns holds R, G, B per sample while the row keeps B, G, R, A.
            o[0] += s[2];
            o[1] += s[1];
            o[2] += s[0];
            o[3] += alpha;
            continue;
        }
        const Tap &t = FSplit[size_t(-1 - i)];
        qint64 *o = FParts.data() + size_t(t.index) * 4;
        const qint64 v[4] = {s[2], s[1], s[0], qint64(alpha)};
        for (int c = 0; c < 4; ++c) {
            o[c] += t.w0 * v[c];
            o[c + 4] += t.w1 * v[c];
        }
    }
    addToTarget(FSummedTap);
    std::fill(FColumns.begin(), FColumns.end(), 0);
    FSummedRows = 0;
}

QImage BoxScaler::result()
{
    flushColumns();
    QImage image(FTarget, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    // Dividing by the total weight of a fully covered pixel turns the sums back into 0..255.
    const double scale = 1.0 / (double(FSource.width()) * double(FSource.height()));
    const double *s = FSum.data();
    for (int y = 0; y < FTarget.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < FTarget.width(); ++x, s += 4) {
            const auto byte = [&](double v) { return int(std::clamp(v * scale + 0.5, 0.0, 255.0)); };
            const int a = byte(s[3]);
            // Rounding can leave a channel above alpha; capping keeps the pixel valid
            // premultiplied.
            line[x] = qRgba(std::min(byte(s[2]), a), std::min(byte(s[1]), a), std::min(byte(s[0]), a), a);
        }
    }
    return image;
}

} // namespace decoding
