#pragma once
// An area (box) filter that scales a picture down while its rows arrive, so
// that a decode holds the result and one row, never the whole picture. Each
// sample stands for a cell of pixels: one pixel for a plain row, a block of
// them for the first passes of an interlaced file.
#include <QImage>
#include <QSize>

#include <vector>

namespace decoding {

class BoxScaler {
public:
    // `target` is at most `source` in each direction.
    BoxScaler(QSize source, QSize target);

    // The rows that follow hold `count` samples, at x0, x0 + dx, ..., each
    // standing for `cellWidth` pixels (cut at the right edge). cellWidth *
    // target width must not exceed the source width.
    void setColumns(int x0, int dx, int count, int cellWidth);
    // Adds `count` samples of the current row, from sample `first` on;
    // straight (not premultiplied) ARGB.
    void addSamples(int first, int count, const QRgb *samples);
    // The same from bytes R, G, B, A (straight alpha), as 8-bit PNG rows
    // hold them.
    void addRgba(int first, int count, const uchar *rgba);
    // Ends the current row: it is source row `y` and stands for
    // `cellHeight` rows (cut at the bottom edge).
    void endRow(int y, int cellHeight);
    // A whole row of opaque samples as bytes R, G, B, ended as endRow does.
    void addRgbRow(const uchar *rgb, int y, int cellHeight);

    // The scaled picture, premultiplied; exact where every source pixel was
    // covered once.
    QImage result();

private:
    // Weights count in 1/sourceLength of a target pixel, so that they are
    // whole numbers and those of one target pixel add up to sourceLength.
    struct Tap {
        int index;
        qint64 w0, w1; // to index and to index + 1
    };
    static Tap tapFor(qint64 from, qint64 to, qint64 sourceLength, qint64 targetLength);
    // Samples as B, G, R, A premultiplied, from `pixel(j)`.
    template <class Pixel> void add(int first, int count, Pixel pixel);
    // Adds the row sums to target row t.index and t.index + 1.
    void addToTarget(const Tap &t);
    // Scales the rows summed by addRgbRow across into their target row.
    void flushColumns();

    QSize FSource, FTarget;
    qint64 FFull = 0;           // the weight of a sample wholly inside one target pixel
    std::vector<int> FIndex;    // per sample: its target pixel, or -1 - k for split one k
    std::vector<Tap> FSplit;    // the split samples' taps, about one per target pixel
    std::vector<quint64> FRun;  // the row: sums of whole samples per target pixel and channel
    std::vector<qint64> FParts; // the row: weighted split samples
    std::vector<double> FSum;   // every target row, premultiplied B, G, R, A
    // Opaque rows that fall wholly into one target row are summed down
    // their columns first, a cheap add of bytes, and scaled across once.
    std::vector<quint16> FColumns; // per sample R, G, B
    int FSummedRows = 0;
    Tap FSummedTap{};
};

} // namespace decoding
