#pragma once
// What every decoder shares: the four formats the program reads, how a file
// is told to be one of them, and the size rule of thumbnails.
#include <QByteArray>
#include <QSize>
#include <QString>

namespace decoding {

enum class PictureFormat : quint32 { None = 0, Jpeg, Png, Bmp, Tiff };

// The format the first bytes of a file show, or None when they show none of
// the four (other picture formats included).
PictureFormat formatFromContent(const QByteArray &head);
// The format a name's extension stands for, or None.
PictureFormat formatFromName(const QString &name);

// The size a picture of `source` pixels gets when fitted into a box of
// `box` x `box`: never enlarged; otherwise the longer side becomes `box` and
// the shorter one shorter * box / longer, rounded down (at least 1).
QSize fitIntoBox(QSize source, int box);

// Pictures whose header claims more pixels than this are refused before any
// pixel is decoded.
constexpr qint64 kMaxPicturePixels = 400'000'000;

} // namespace decoding
