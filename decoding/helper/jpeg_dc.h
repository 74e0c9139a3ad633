#pragma once
// Thumbnails of progressive JPEGs from their DC scans alone. At the 1/8
// scale a thumbnail needs nothing but each block's DC coefficient, and a
// progressive file sends those first: this decoder reads the DC scans,
// steps over the AC scans between them without decoding them, and keeps one
// value per block. libjpeg-turbo cannot stop there: it holds the whole
// picture's coefficients and decodes every scan it reads.
#include <QImage>

#include <optional>

namespace decoding {

struct DcThumbnail {
    QImage image;        // one pixel per block of the largest component: the 1/8 scale
    QSize size;          // what to scale it to: the thumbnail of the whole picture, as stored
    int orientation = 1; // EXIF, still to be applied
};

// The thumbnail of the JPEG file `fd` (read from its start) for a box of
// `box` pixels, when its headers show a file this decoder reads: progressive,
// Huffman-coded, 8-bit, grey or YCbCr, and a box for which libjpeg's DCT
// scale would be 1/8. Otherwise returns nothing, having decoded no pixel, and
// the file is to be read again from its start. Throws platform::Error when
// the file is one it reads but its data is damaged or cut off.
std::optional<DcThumbnail> decodeJpegDc(int fd, int box);

// How many thumbnails this decoder has made in this process (for tests).
int jpegDcThumbnails();

} // namespace decoding
