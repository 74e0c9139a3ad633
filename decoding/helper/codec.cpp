/*
 * Dispatches a decode and holds the small pieces the codecs share. decodeFile picks a codec by the
 * file's first bytes, else by the format its name gives, rewinds the descriptor, and converts
 * whatever comes back to premultiplied ARGB. The other functions read whole spans, fit or scale a
 * result, and read and apply EXIF orientation.
 */
#include "codec.h"

#include "error.h"

#include <QTransform>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace decoding {

int plainFstat(int fd, struct stat *st) { return int(::syscall(SYS_fstat, fd, st)); }

qint64 fileSize(int fd)
{
    struct stat st{};
    if (plainFstat(fd, &st) != 0)
        throw platform::Error(QStringLiteral("cannot read the file"));
    return qint64(st.st_size);
}

void readExactly(int fd, void *data, qint64 size)
{
    auto *p = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size_t(size));
        // An interrupted read is retried; zero bytes means the file ended early.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw platform::Error(QStringLiteral("picture data cut off"));
        p += n;
        size -= n;
    }
}

QImage fitImage(QImage image, int box)
{
    if (box <= 0)
        return image;
    const QSize target = fitIntoBox(image.size(), box);
    return scaleTo(std::move(image), target);
}

QImage scaleTo(QImage image, QSize target)
{
    // A matching size or a null image is returned untouched.
    if (!image.isNull() && target != image.size())
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

QImage orient(const QImage &image, int orientation)
{
    switch (orientation) {
    // mirrored(horizontal, vertical): 3 flips both, a half turn; 5 and 7 flip and then turn a
    // quarter.
    case 2: return image.mirrored(true, false);
    case 3: return image.mirrored(true, true);
    case 4: return image.mirrored(false, true);
    case 5: return image.mirrored(false, true).transformed(QTransform().rotate(90));
    case 6: return image.transformed(QTransform().rotate(90));
    case 7: return image.mirrored(true, false).transformed(QTransform().rotate(90));
    case 8: return image.transformed(QTransform().rotate(270));
    default: return image;
    }
}

int exifOrientation(const uchar *app1, size_t size)
{
    // "Exif\0\0", then a TIFF header and its first directory.
    if (size < 14 || std::memcmp(app1, "Exif\0\0", 6) != 0)
        return 1;
    const uchar *tiff = app1 + 6;
    const size_t n = size - 6;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
        return 1;
    const auto u16 = [&](size_t at) -> quint32 {
        return little ? quint32(tiff[at] | tiff[at + 1] << 8) : quint32(tiff[at] << 8 | tiff[at + 1]);
    };
    const auto u32 = [&](size_t at) -> quint32 { return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2); };
    const quint32 ifd = u32(4);
    // The directory's two-byte entry count must lie inside the data; each 12-byte entry holds tag,
    // type, count and value.
    if (ifd > n - 2)
        return 1;
    const quint32 entries = u16(ifd);
    for (quint32 i = 0; i < entries; ++i) {
        const size_t at = ifd + 2 + size_t(i) * 12;
        if (at + 12 > n)
            break;
        // Tag 0x0112 with type 3 holds a 16-bit value at the start of the value field; anything
        // outside 1..8 counts as upright.
        if (u16(at) == 0x0112 && u16(at + 2) == 3) {
            const quint32 value = u16(at + 8);
            return value >= 1 && value <= 8 ? int(value) : 1;
        }
    }
    return 1;
}

QImage decodeFile(int fd, int box, PictureFormat nameFormat)
{
    char head[16] = {};
    // pread leaves the offset alone; the seek below still puts the codecs at the start whatever
    // earlier reads left.
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    PictureFormat format = formatFromContent(QByteArray(head, got > 0 ? int(got) : 0));
    if (format == PictureFormat::None)
        format = nameFormat;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        throw platform::Error(QStringLiteral("cannot read the file"));
    QImage image;
    switch (format) {
    case PictureFormat::Jpeg: image = decodeJpeg(fd, box); break;
    case PictureFormat::Png: image = decodePng(fd, box); break;
    case PictureFormat::Bmp:
    case PictureFormat::Tiff: image = decodeWithQt(fd, box, format); break;
    case PictureFormat::None: throw platform::Error(QStringLiteral("not a picture this program reads"));
    }
    // A null result is taken as a failed allocation.
    if (image.isNull())
        throw platform::Error(QStringLiteral("out of memory"));
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image.convertTo(QImage::Format_ARGB32_Premultiplied);
    return image;
}

} // namespace decoding
