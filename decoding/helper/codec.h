#pragma once
// The codecs themselves. They run only inside the decoder helper process
// (and in tests and fuzzing, which call them directly); the viewer asks the
// helpers through decoding.h.
#include "picture.h"

#include <QImage>

#include <sys/stat.h>

namespace decoding {

// Decodes the picture in the open file `fd`, read from its start. With
// box > 0 the result is fitted into box x box pixels, otherwise it is the
// whole picture; EXIF orientation is applied either way. `nameFormat` is what
// the file's name stands for, the fallback when the content shows none of the
// four formats. Returns 32-bit premultiplied ARGB; throws platform::Error.
QImage decodeFile(int fd, int box, PictureFormat nameFormat);

// Each codec, on a file already known to be of its format.
QImage decodeJpeg(int fd, int box);
// libjpeg-turbo alone: what decodeJpeg does with every file its decoder of
// progressive thumbnails from their DC scans leaves (and the benchmark's
// comparison).
QImage decodeJpegWithLibjpeg(int fd, int box);
QImage decodePng(int fd, int box);
QImage decodeWithQt(int fd, int box, PictureFormat format); // BMP and TIFF

// Makes every codec load what it loads lazily (Qt's TIFF plugin), so that
// nothing is opened once the helper is sandboxed.
void preloadCodecs();
// Starts every thread the codecs use, so that none is started once the
// helper is sandboxed; each has the rights of the thread that starts it.
void startCodecThreads();

// Shared helpers of the codecs.
// fstat by the path-less call: glibc's goes through newfstatat, which the
// sandbox traps and serves in a signal handler, a few microseconds a time.
int plainFstat(int fd, struct stat *st);
qint64 fileSize(int fd);
// Reads exactly `size` bytes or throws (a file that ends early is cut off).
void readExactly(int fd, void *data, qint64 size);
// Scales a decoded picture down to the thumbnail box, if it is larger.
QImage fitImage(QImage image, int box);
// Scales a picture decoded at a reduced scale to exactly `target`, the
// thumbnail size worked out from the whole picture's size: the reduced
// size is rounded up, and fitting it would round the shorter side again.
QImage scaleTo(QImage image, QSize target);
// Orientation as EXIF gives it, 1..8.
QImage orient(const QImage &image, int orientation);
int exifOrientation(const uchar *app1, size_t size);

} // namespace decoding
