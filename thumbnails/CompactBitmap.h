#pragma once
// A thumbnail kept small while it is far from the view, and its way back to
// pixels. An opaque thumbnail becomes a JPEG with every colour at full
// resolution (4:4:4) and one quantizer step for every coefficient of a
// channel: for the squared error, which is what PSNR counts, an even step
// costs the fewest bytes. The step is the coarsest that keeps the thumbnail
// at or above 40 dB PSNR, measured. A thumbnail with transparency, or in a
// format JPEG does not hold, is kept exactly, LZ4-compressed.
//
// A caller may give a bound on the bytes. A form at full quality that does
// not fit is replaced by a smaller one below it: colours at half resolution
// (4:2:0), coarser steps, then the picture at a half, a quarter... of its
// size, scaled back up when decoded; last, LZ4 of a picture small enough to
// fit. Such a form is not IsFull(): its pixels are for drawing until the
// file is read again.
//
// The data is our own, made in this process from pixels we hold; it never
// comes from a file, so decoding it here is no concern of the helpers.
#include <QByteArray>
#include <QImage>
#include <QSize>

class TCompactBitmap {
public:
    enum class TKind : quint8 { None, Jpeg, Lz4 };

    TCompactBitmap() = default;
    // Safe on any thread. A null result means the bitmap is better kept as
    // it is (a null bitmap, or a codec error).
    static TCompactBitmap Encode(const QImage &bmp);
    // As Encode, in at most maxBytes bytes (at least kMinBound; 0: no bound).
    static TCompactBitmap Encode(const QImage &bmp, qint64 maxBytes);
    // For an entry of a folder held almost all compact: as Encode(bmp,
    // maxBytes) without the search for full quality, so mostly made in one
    // pass with nothing measured (colour at half resolution, or smaller
    // where that does not fit). A picture JPEG does not hold is kept as
    // Encode(bmp, maxBytes) keeps it.
    static TCompactBitmap EncodeFar(const QImage &bmp, qint64 maxBytes);
    // The bitmap back, at its own size and device pixel ratio; exact for
    // Lz4. Safe on any thread; a null image if the data is damaged.
    QImage Decode() const;

    bool IsNull() const { return FKind == TKind::None; }
    // Decodes to the pixels it was made of, or within kMinPsnrDb of them.
    bool IsFull() const { return FFull; }
    // What the stored picture was divided by on each side (1: its own size).
    int Shrink() const { return FShrink; }
    TKind Kind() const { return FKind; }
    QSize Size() const { return FSize; }
    double Ratio() const { return FRatio; }
    QImage::Format Format() const { return FFormat; }
    QSizeF DeviceIndependentSize() const { return QSizeF(FSize) / FRatio; }
    // What the bitmap takes as pixels.
    qint64 PixelBytes() const { return qint64(FBytesPerLine) * FSize.height(); }
    // What the compact form holds on the heap.
    qint64 Bytes() const { return FData.size(); }

    // The finest steps, which hold for any picture. A uniform quantizer
    // with step q leaves a mean squared error of at most about q*q/12 per
    // coefficient (pure noise comes closest). Back in RGB,
    // Y counts once per channel and Cb, Cr 1.09 and 0.83 times: 2.1 + 2.5,
    // with the rounding of both conversions 5.0, under the 6.5 of 40 dB.
    static constexpr int kLumaStep = 5;
    static constexpr int kChromaStep = 4;
    // What every compact JPEG keeps at least.
    static constexpr double kMinPsnrDb = 40.0;
    // Over the three colour channels of two pictures of one size.
    static double PsnrDb(const QImage &a, const QImage &b);
    // The smallest bound Encode keeps to: an LZ4 block of one pixel.
    static constexpr qint64 kMinBound = 16;

private:
    static TCompactBitmap EncodeBounded(const QImage &bmp, qint64 maxBytes, bool far);

    QByteArray FData;
    QSize FSize;
    double FRatio = 1.0;
    QImage::Format FFormat = QImage::Format_Invalid;
    qsizetype FBytesPerLine = 0;
    TKind FKind = TKind::None;
    bool FFull = true;
    // The side divisor of what is stored, and the size stored.
    int FShrink = 1;
    QSize FStored;
};
