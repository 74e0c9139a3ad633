#include "box_scaler.h"

#include <algorithm>

namespace decoding {

BoxScaler::BoxScaler(QSize source, QSize target)
    : FSource(source), FTarget(target), FRun(size_t(target.width()) * 4), FParts(size_t(target.width()) * 4 + 4),
      FSum(size_t(target.width()) * size_t(target.height()) * 4)
{
}

// The cell [from, to) of a source axis in target pixels.
BoxScaler::Tap BoxScaler::tapFor(qint64 from, qint64 to, qint64 sourceLength, qint64 targetLength)
{
    const qint64 a = from * targetLength, b = to * targetLength;
    const qint64 index = a / sourceLength;
    const qint64 boundary = (index + 1) * sourceLength;
    if (b <= boundary)
        return {int(index), b - a, 0};
    return {int(index), boundary - a, b - boundary};
}

void BoxScaler::setColumns(int x0, int dx, int count, int cellWidth)
{
    const qint64 w = FSource.width();
    FFull = qint64(cellWidth) * FTarget.width();
    FIndex.resize(size_t(count));
    FSplit.resize(size_t(count));
    for (int j = 0; j < count; ++j) {
        const qint64 x = qint64(x0) + qint64(j) * dx;
        const Tap t = tapFor(x, std::min(x + cellWidth, w), w, FTarget.width());
        FSplit[size_t(j)] = t;
        FIndex[size_t(j)] = t.w1 == 0 && t.w0 == FFull ? t.index : -1;
    }
    std::fill(FRun.begin(), FRun.end(), 0);
    std::fill(FParts.begin(), FParts.end(), 0);
}

void BoxScaler::addSamples(int first, int count, const QRgb *samples)
{
    quint64 *run = FRun.data();
    const int *index = FIndex.data() + first;
    for (int j = 0; j < count; ++j) {
        const QRgb p = qPremultiply(samples[j]);
        const int i = index[j];
        if (i >= 0) {
            quint64 *o = run + size_t(i) * 4;
            o[0] += p & 0xFF;
            o[1] += (p >> 8) & 0xFF;
            o[2] += (p >> 16) & 0xFF;
            o[3] += p >> 24;
            continue;
        }
        const Tap &t = FSplit[size_t(first + j)];
        qint64 *o = FParts.data() + size_t(t.index) * 4;
        for (int c = 0; c < 4; ++c) {
            const qint64 v = (p >> (8 * c)) & 0xFF;
            o[c] += t.w0 * v;
            o[c + 4] += t.w1 * v; // the spare entry past the last pixel takes zero weights
        }
    }
}

void BoxScaler::endRow(int y, int cellHeight)
{
    const qint64 h = FSource.height();
    const Tap t = tapFor(y, std::min<qint64>(qint64(y) + cellHeight, h), h, FTarget.height());
    const size_t n = size_t(FTarget.width()) * 4;
    double *to = FSum.data() + size_t(t.index) * n;
    for (size_t i = 0; i < n; ++i) {
        const double v = double(qint64(FRun[i]) * FFull + FParts[i]);
        to[i] += double(t.w0) * v;
        if (t.w1 > 0)
            to[i + n] += double(t.w1) * v;
    }
    std::fill(FRun.begin(), FRun.end(), 0);
    std::fill(FParts.begin(), FParts.end(), 0);
}

QImage BoxScaler::result() const
{
    QImage image(FTarget, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    const double scale = 1.0 / (double(FSource.width()) * double(FSource.height()));
    const double *s = FSum.data();
    for (int y = 0; y < FTarget.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < FTarget.width(); ++x, s += 4) {
            const auto byte = [&](double v) { return int(std::clamp(v * scale + 0.5, 0.0, 255.0)); };
            const int a = byte(s[3]);
            line[x] = qRgba(std::min(byte(s[2]), a), std::min(byte(s[1]), a), std::min(byte(s[0]), a), a);
        }
    }
    return image;
}

} // namespace decoding
