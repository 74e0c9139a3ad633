#pragma once
// What either JPEG decoder accepts: libjpeg-turbo's path (jpeg_codec.cpp)
// and our own of progressive thumbnails (jpeg_dc.cpp) hold to the same
// limits, so that a file is refused or not alike whichever of them takes it.
#include "picture.h" // kMaxPicturePixels, which every codec holds to

namespace decoding::jpeg {

// Encoders write 1 to about 20 scans; thousands of tiny ones are only there
// to make every pass over the picture cost the decoder.
constexpr int kMaxScans = 100;
// Huffman coding spends at least one bit on every block's DC, so a file
// cannot hold more than 512 pixels per byte; this leaves room for 4:2:0
// and grey pictures with a wide margin. Arithmetic coding has no such floor.
constexpr qint64 kPixelsPerByteAtMost = 4096;
// What libjpeg may allocate: the coefficients of a multi-scan file take
// 128 bytes per block, so this holds a 100-megapixel progressive photo.
constexpr long kMaxDecoderMemory = 1024L << 20;
// What the DC decoder may allocate, one 16-bit value per block: 400
// megapixels of 4:4:4 take 38 MB with the padding of interleaved scans.
constexpr qint64 kMaxDcBytes = 64 << 20;

} // namespace decoding::jpeg
