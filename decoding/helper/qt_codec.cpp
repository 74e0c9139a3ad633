// BMP and TIFF through Qt's readers, each named explicitly so that no other
// reader is ever asked, on an unbuffered file whose reads are watched.
#include "codec.h"

#include "error.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <cstring>
#include <unistd.h>
#include <vector>

namespace decoding {
namespace {

// The largest picture buffer Qt may allocate: 1 GiB holds a 16384 x 16384
// picture at 8 bits per channel.
constexpr int kAllocationLimitMB = 1024;

// The BMP reader asks for exactly the bytes it needs and pads a picture
// whose data ends early, so a short read means a cut-off file.
class WatchedFile : public QFile {
public:
    bool readShort() const { return FReadShort; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = QFile::readData(data, maxSize);
        if (n >= 0 && n < maxSize)
            FReadShort = true;
        return n;
    }

private:
    bool FReadShort = false;
};

// TIFF keeps its pixels in strips or tiles listed by offset and byte count
// in the first directory. One that lies beyond the end of the file is a
// cut-off or forged file, which libtiff would read as garbage of the
// claimed size.
bool tiffDataInsideFile(int fd, qint64 size)
{
    const qint64 kMaxEntries = 1 << 20;
    const auto read = [&](qint64 at, qint64 n, uchar *out) {
        return at >= 0 && n >= 0 && at + n <= size && ::pread(fd, out, size_t(n), at) == ssize_t(n);
    };
    uchar h[8];
    if (!read(0, 8, h))
        return false;
    const bool little = h[0] == 'I';
    const auto u16 = [&](const uchar *p) { return little ? quint32(p[0] | p[1] << 8) : quint32(p[0] << 8 | p[1]); };
    const auto u32 = [&](const uchar *p) { return little ? u16(p) | u16(p + 2) << 16 : u16(p) << 16 | u16(p + 2); };
    const qint64 ifd = u32(h + 4);
    uchar countBytes[2];
    if (!read(ifd, 2, countBytes))
        return false;
    const quint32 entries = u16(countBytes);
    std::vector<uchar> dir(size_t(entries) * 12);
    if (!read(ifd + 2, qint64(dir.size()), dir.data()))
        return false;
    // Tag -> (type, count, value or offset), for the four that locate data.
    struct Field {
        quint32 type = 0, count = 0;
        const uchar *value = nullptr;
    };
    Field offsets, counts;
    for (quint32 i = 0; i < entries; ++i) {
        const uchar *e = dir.data() + size_t(i) * 12;
        const quint32 tag = u16(e);
        Field f{u16(e + 2), u32(e + 4), e + 8};
        if (tag == 273 || tag == 324)
            offsets = f;
        else if (tag == 279 || tag == 325)
            counts = f;
    }
    if (offsets.count == 0 || offsets.count != counts.count || offsets.count > kMaxEntries)
        return offsets.count == 0 && counts.count == 0; // no data at all: the reader decides
    const auto values = [&](const Field &f, std::vector<quint32> &out) {
        const qint64 width = f.type == 3 ? 2 : f.type == 4 ? 4 : 0;
        if (width == 0)
            return false;
        const qint64 bytes = width * f.count;
        std::vector<uchar> raw(static_cast<size_t>(bytes));
        if (bytes <= 4)
            std::memcpy(raw.data(), f.value, size_t(bytes));
        else if (!read(u32(f.value), bytes, raw.data()))
            return false;
        out.resize(f.count);
        for (quint32 i = 0; i < f.count; ++i)
            out[i] = width == 2 ? u16(raw.data() + i * 2) : u32(raw.data() + i * 4);
        return true;
    };
    std::vector<quint32> at, n;
    if (!values(offsets, at) || !values(counts, n))
        return false;
    for (size_t i = 0; i < at.size(); ++i)
        if (qint64(at[i]) + n[i] > size)
            return false;
    return true;
}

} // namespace

void preloadCodecs()
{
    // Qt opens its TIFF plugin on first use: open it now.
    for (const char *format : {"tiff", "bmp"}) {
        QImage tiny(2, 2, QImage::Format_RGB32);
        tiny.fill(Qt::white);
        QByteArray bytes;
        QBuffer out(&bytes);
        out.open(QIODevice::WriteOnly);
        tiny.save(&out, format);
        QBuffer in(&bytes);
        QImageReader(&in, format).read();
    }
    (void)QImage(64, 64, QImage::Format_RGB32).scaled(8, 8, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void startCodecThreads()
{
    // Qt scales and converts large pictures on its global pool. Its threads
    // are started here, all at once, and kept: once sandboxed the helper
    // starts none, so a decoder taken over cannot fill the system with them.
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->setExpiryTimeout(-1);
    const int threads = pool->maxThreadCount();
    QSemaphore running, go;
    for (int i = 0; i < threads; ++i)
        pool->start([&running, &go] {
            running.release();
            go.acquire();
        });
    running.acquire(threads);
    go.release(threads);
    // Back to waiting before anything asks for them: a pool that found none
    // waiting would start another thread.
    while (pool->activeThreadCount() > 0)
        QThread::yieldCurrentThread();
}

QImage decodeWithQt(int fd, int box, PictureFormat format)
{
    const qint64 size = fileSize(fd);
    if (format == PictureFormat::Tiff && !tiffDataInsideFile(fd, size))
        throw platform::Error(QStringLiteral("picture data cut off"));
    WatchedFile file;
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
        throw platform::Error(QStringLiteral("cannot read the file"));
    QImageReader reader(&file, format == PictureFormat::Tiff ? "tiff" : "bmp");
    reader.setAutoTransform(true);
    reader.setAllocationLimit(kAllocationLimitMB);
    const QSize stored = reader.size();
    if (stored.isValid() && qint64(stored.width()) * stored.height() > kMaxPicturePixels)
        throw platform::Error(QStringLiteral("picture too large"));
    const bool swap = reader.transformation() & QImageIOHandler::TransformationRotate90;
    QImage image = reader.read();
    if (image.isNull())
        throw platform::Error(reader.errorString());
    if (format == PictureFormat::Bmp && file.readShort())
        throw platform::Error(QStringLiteral("picture data cut off"));
    // A picture of another size than its header said is not what it claims to be.
    if (stored.isValid() && image.size() != (swap ? stored.transposed() : stored))
        throw platform::Error(QStringLiteral("picture size differs from its header"));
    return fitImage(std::move(image), box);
}

} // namespace decoding
