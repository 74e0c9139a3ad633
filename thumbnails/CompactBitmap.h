#pragma once
// A thumbnail kept small while it is far from the view, and its way back to
// pixels. An opaque thumbnail becomes a JPEG with every colour at full
// resolution (4:4:4) and one quantizer step for every coefficient of a
// channel: for the squared error, which is what PSNR counts, an even step
// costs the fewest bytes. The step is the coarsest that keeps the thumbnail
// at or above 40 dB PSNR, measured. A thumbnail with transparency, or in a
// format JPEG does not hold, is kept exactly, LZ4-compressed.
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
    // The bitmap back, at its own size and device pixel ratio; exact for
    // Lz4. Safe on any thread; a null image if the data is damaged.
    QImage Decode() const;

    bool IsNull() const { return FKind == TKind::None; }
    TKind Kind() const { return FKind; }
    QSize Size() const { return FSize; }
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

private:
    QByteArray FData;
    QSize FSize;
    double FRatio = 1.0;
    QImage::Format FFormat = QImage::Format_Invalid;
    qsizetype FBytesPerLine = 0;
    TKind FKind = TKind::None;
};
