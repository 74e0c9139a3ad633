/*
 * Picks a picture format from a file's first bytes or from its name's extension, and shrinks a
 * size to fit a square box with its aspect ratio kept.
 */
#include "picture.h"

#include <cstring>

namespace decoding {

PictureFormat formatFromContent(const QByteArray &head)
{
    // The length check comes first, so a short head is never read past its end; lengths are given
    // explicitly because the magic strings hold NUL bytes.
    const auto starts = [&](const char *magic, qsizetype n) { return head.size() >= n && std::memcmp(head.constData(), magic, size_t(n)) == 0; };
    if (starts("\xFF\xD8\xFF", 3))
        return PictureFormat::Jpeg;
    if (starts("\x89PNG\r\n\x1a\n", 8))
        return PictureFormat::Png;
    if (starts("BM", 2))
        return PictureFormat::Bmp;
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) // BigTIFF too
        return PictureFormat::Tiff;
    return PictureFormat::None;
}

PictureFormat formatFromName(const QString &name)
{
    const qsizetype slash = name.lastIndexOf(u'/');
    const qsizetype dot = name.lastIndexOf(u'.');
    // A dot before the last slash belongs to a folder, so "a.b/c" gives None.
    if (dot < 0 || dot < slash)
        return PictureFormat::None;
    // Folded without the locale: a Turkish one lower-cases "TIF" to "tıf".
    const QString ext = name.mid(dot + 1).toCaseFolded();
    if (ext == u"jpg" || ext == u"jpeg")
        return PictureFormat::Jpeg;
    if (ext == u"png")
        return PictureFormat::Png;
    if (ext == u"bmp")
        return PictureFormat::Bmp;
    if (ext == u"tif" || ext == u"tiff")
        return PictureFormat::Tiff;
    return PictureFormat::None;
}

QSize fitIntoBox(QSize source, int box)
{
    const qint64 w = source.width();
    const qint64 h = source.height();
    if (w <= 0 || h <= 0 || box <= 0 || (w <= box && h <= box))
        return source;
    // For example, 4000x3000 in box 200 gives 200x150. The products are in qint64, and qMax keeps
    // a very thin side at one pixel or more.
    if (w >= h)
        return QSize(box, int(qMax<qint64>(1, h * box / w)));
    return QSize(int(qMax<qint64>(1, w * box / h)), box);
}

} // namespace decoding
