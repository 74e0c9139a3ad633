#include "box_scaler.h"

#include <algorithm>
#include <cmath>

namespace decoding {

BoxScaler::BoxScaler(QSize source, QSize target)
    : FSource(source), FTarget(target), FRow(size_t(target.width()) * 4 + 4),
      FSum(size_t(target.width()) * size_t(target.height()) * 4)
{
}

// The cell [from, to) of a source axis in target pixels: positions are
// counted in 1/sourceLength of a target pixel, so that every weight is
// exact and the weights of one target pixel add up to 1.
BoxScaler::Tap BoxScaler::tapFor(qint64 from, qint64 to, qint64 sourceLength, qint64 targetLength) const
{
    const qint64 a = from * targetLength, b = to * targetLength;
    const qint64 index = a / sourceLength;
    const qint64 boundary = (index + 1) * sourceLength;
    const float scale = 1.0f / float(sourceLength);
    if (b <= boundary)
        return {int(index), float(b - a) * scale, 0.0f};
    return {int(index), float(boundary - a) * scale, float(b - boundary) * scale};
}

void BoxScaler::setColumns(int x0, int dx, int count, int cellWidth)
{
    FColumns.resize(size_t(count));
    const qint64 w = FSource.width();
    for (int j = 0; j < count; ++j) {
        const qint64 x = qint64(x0) + qint64(j) * dx;
        FColumns[size_t(j)] = tapFor(x, std::min(x + cellWidth, w), w, FTarget.width());
    }
    std::fill(FRow.begin(), FRow.end(), 0.0f);
}

void BoxScaler::addSamples(int first, int count, const QRgb *samples)
{
    float *row = FRow.data();
    const Tap *taps = FColumns.data() + first;
    for (int j = 0; j < count; ++j) {
        const QRgb p = samples[j];
        const float a = float(qAlpha(p));
        float r = float(qRed(p)), g = float(qGreen(p)), b = float(qBlue(p));
        if (a < 255.0f) {
            const float k = a * (1.0f / 255.0f);
            r *= k;
            g *= k;
            b *= k;
        }
        const Tap &t = taps[j];
        float *o = row + size_t(t.index) * 4;
        o[0] += t.w0 * b;
        o[1] += t.w0 * g;
        o[2] += t.w0 * r;
        o[3] += t.w0 * a;
        // The spare entry past the last pixel takes the zero weights.
        o[4] += t.w1 * b;
        o[5] += t.w1 * g;
        o[6] += t.w1 * r;
        o[7] += t.w1 * a;
    }
}

void BoxScaler::endRow(int y, int cellHeight)
{
    const qint64 h = FSource.height();
    const Tap t = tapFor(y, std::min<qint64>(qint64(y) + cellHeight, h), h, FTarget.height());
    const size_t n = size_t(FTarget.width()) * 4;
    float *to = FSum.data() + size_t(t.index) * n;
    for (size_t i = 0; i < n; ++i)
        to[i] += t.w0 * FRow[i];
    if (t.w1 > 0) {
        to += n;
        for (size_t i = 0; i < n; ++i)
            to[i] += t.w1 * FRow[i];
    }
    std::fill(FRow.begin(), FRow.end(), 0.0f);
}

QImage BoxScaler::result() const
{
    QImage image(FTarget, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    const float *s = FSum.data();
    for (int y = 0; y < FTarget.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < FTarget.width(); ++x, s += 4) {
            const auto byte = [](float v) { return int(std::clamp(v + 0.5f, 0.0f, 255.0f)); };
            const int a = byte(s[3]);
            line[x] = qRgba(std::min(byte(s[2]), a), std::min(byte(s[1]), a), std::min(byte(s[0]), a), a);
        }
    }
    return image;
}

} // namespace decoding
