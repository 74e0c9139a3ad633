#pragma once
// Picture files written byte by byte, for what Qt's own writers cannot make:
// multi-page and 16-bit TIFF, CMYK JPEG, grey PNG with alpha, EXIF
// orientation, and headers that claim a size their data does not have.
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPair>
#include <QString>

#include "TestSupport.h" // encodedPicture

namespace testing {

// Uncompressed RGB TIFF, its directories before their pixels; one page per
// entry, each of one colour. bitsPerSample is 8 or 16.
struct TiffPage {
    int width, height;
    QColor color;
};
QByteArray tiffFile(const QList<TiffPage> &pages, int bitsPerSample = 8);

// A baseline JPEG of one colour with four components (Adobe CMYK, stored
// inverted as Photoshop writes it); `ink` gives C, M, Y, K in 0..255.
QByteArray cmykJpeg(int width, int height, const uchar ink[4]);

// `picture` as a PNG of the given colour type (0 grey, 2 RGB, 3 palette, 4
// grey and alpha, 6 RGBA) and bit depth, each row filtered with the five
// filters in turn, Adam7-interlaced or not; `extra` chunks come before the
// pixels. Grey and palette pictures take their levels from the picture's
// grey; a palette of 8 bits carries a transparency chunk, and so do grey
// and RGB with `keyed` (the colour of the top-left pixel is transparent).
// 16-bit samples carry low bytes of their own.
// `filters` gives the rows' filter types in turn (by default 0 to 4).
QByteArray pngOf(const QImage &picture, int colourType, int depth, bool interlaced, const QByteArray &extra = {},
                 bool keyed = false, const QByteArray &filters = {});
// One PNG chunk with its length and CRC.
QByteArray pngChunk(const char *type, const QByteArray &data);

// A PNG of 8-bit grey with alpha, every pixel (grey, alpha).
QByteArray greyAlphaPng(int width, int height, int grey, int alpha);

// The PNG / JPEG / TIFF / BMP header of a small real picture rewritten to
// claim width x height; the data that follows stays small. With fullChroma
// the JPEG's components all claim full resolution.
QByteArray pngClaiming(int width, int height);
QByteArray jpegClaiming(int width, int height, bool progressive, bool fullChroma = false);
QByteArray tiffClaiming(int width, int height);
QByteArray bmpClaiming(int width, int height);

// `jpeg` with an EXIF segment carrying the orientation tag put after SOI.
QByteArray withExifOrientation(const QByteArray &jpeg, int orientation);

// Files that cost a decoder far more than their size. Each is made in
// memory and stays small unless its arguments ask for more.

// An MNG stream, a 1x1 PNG inside, whose header claims a frame of width x height.
QByteArray mngClaiming(quint32 width, quint32 height);
// A GIF whose logical screen is width x height around one 1x1 frame.
QByteArray gifScreen(int width, int height);
// An 8x8 grey PNG with `chunks` zTXt chunks before its pixels, each
// inflating to `inflated` bytes of one letter.
QByteArray ztxtBombPng(int chunks, int inflated);
// `jpeg` with comment segments after SOI that make it at least `size` bytes.
QByteArray paddedJpeg(const QByteArray &jpeg, qsizetype size);
// A progressive grey JPEG of `scans` scans: the DC scan, then AC scans over
// an empty picture, each a few bytes. With lateColour it is a colour one
// whose colour components' DC scan comes last, after all those AC scans, so
// that even a thumbnail has to read every scan.
QByteArray manyScansJpeg(int width, int height, int scans, bool lateColour = false);
// The first half of `jpeg`, closed with an end-of-image marker.
QByteArray halfThenEoi(const QByteArray &jpeg);
// An arithmetic-coded grey JPEG claiming width x height, with no entropy data.
QByteArray arithmeticJpegClaiming(int width, int height);
// An RGB TIFF of one row a strip whose byte counts each claim 0xFFFFFFFF;
// the strip offsets all point into the file's own tables.
QByteArray tiffStripsClaiming(int width, int height);

// Small pictures of every format and variant the decoders take, and small
// forms of the hostile files above, as (file name, bytes): the fuzzer's seed
// corpus. The hostile ones are named "hostile-...". Each is at most 20 KiB.
QList<QPair<QString, QByteArray>> seedPictures();

} // namespace testing
