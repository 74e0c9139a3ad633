/*
 * Builds picture files byte by byte for tests: PNG, JPEG, TIFF, BMP, MNG and GIF, some valid but
 * in encodings Qt's writers do not make (Adam7, sub-byte depths, CMYK, restart markers, chosen PNG
 * filters), others whose headers claim far more than the bytes hold. Small helpers write big- and
 * little-endian integers, CRCs, PNG chunks and JPEG segments. pngFile, pngOf, tiff, blockJpeg and
 * manyScansJpeg assemble whole files from these, while the Claiming helpers forge headers or patch
 * those of files from encodedPicture. seedPictures gathers everything under file names, and the
 * names' extensions do not always match the content.
 */
#include "HandMadePictures.h"

#include <QtEndian>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <functional>
#include <vector>

namespace testing {
namespace {

// Low byte first: put16le(d, 0x1234) appends 0x34 then 0x12.
void put16le(QByteArray &d, quint16 v) { d.append(char(v & 0xFF)).append(char(v >> 8)); }
// Two little-endian halves, low half first, so 0x01020304 becomes 04 03 02 01.
void put32le(QByteArray &d, quint32 v) { put16le(d, quint16(v & 0xFFFF)); put16le(d, quint16(v >> 16)); }
void put16be(QByteArray &d, quint16 v) { d.append(char(v >> 8)).append(char(v & 0xFF)); }
void put32be(QByteArray &d, quint32 v) { put16be(d, quint16(v >> 16)); put16be(d, quint16(v & 0xFFFF)); }
// Overwrites two bytes in place rather than appending; `at + 1` must already lie inside `d`.
void set16be(QByteArray &d, qsizetype at, quint16 v) { d[at] = char(v >> 8); d[at + 1] = char(v & 0xFF); }
void set32be(QByteArray &d, qsizetype at, quint32 v) { set16be(d, at, quint16(v >> 16)); set16be(d, at + 2, quint16(v & 0xFFFF)); }

// Bitwise CRC-32 as PNG chunks carry it: start from all ones, fold in each byte's bits lowest
// first, complement at the end.
quint32 crc32(const QByteArray &bytes)
{
    quint32 c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        // `0u - (c & 1u)` below is all ones when the low bit is set and zero otherwise, so the
        // polynomial is xored in without a branch.
        c ^= uchar(ch);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

} // namespace

// Length counts only `data`, while the CRC covers the four type bytes plus the data; `type` must
// point at four readable bytes.
QByteArray pngChunk(const char *type, const QByteArray &data)
{
    QByteArray out;
    put32be(out, quint32(data.size()));
    const QByteArray body = QByteArray(type, 4) + data;
    out += body;
    put32be(out, crc32(body));
    return out;
}

namespace {

// The two zero bytes are the compression and filter methods; the last byte is 1 for Adam7 and 0
// for none.
QByteArray pngHeader(int width, int height, int depth, int colourType, bool interlaced)
{
    QByteArray ihdr;
    put32be(ihdr, quint32(width));
    put32be(ihdr, quint32(height));
    ihdr.append(char(depth)).append(char(colourType)).append('\0').append('\0').append(char(interlaced ? 1 : 0));
    return pngChunk("IHDR", ihdr);
}

// A PNG around `rows`, already filtered; `extra` chunks come between the
// header and the pixels.
QByteArray pngFile(const QByteArray &header, const QByteArray &rows, const QByteArray &extra = {})
{
    const QByteArray zlib = qCompress(rows).mid(4); // qCompress puts the length first
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + header + extra + pngChunk("IDAT", zlib) + pngChunk("IEND", {});
}

// One directory entry of a little-endian TIFF; a single SHORT sits in the
// first half of the value field.
void tiffEntry(QByteArray &out, quint16 tag, quint16 type, quint32 count, quint32 value)
{
    // Twelve bytes per entry: tag, type, count, then a four-byte value or offset.
    put16le(out, tag);
    put16le(out, type);
    put32le(out, count);
    if (type == 3 && count == 1) {
        put16le(out, quint16(value));
        put16le(out, 0);
    } else {
        // Anything but a single SHORT is written as a 32-bit value, which for counts above one is
        // the offset of the values elsewhere in the file.
        put32le(out, value);
    }
}

// One TIFF, directories first; pixels beyond `dataLimit` bytes per page are
// left out of the file while the directory still counts them.
QByteArray tiff(const QList<TiffPage> &pages, int bits, qint64 dataLimit)
{
    // Each directory has ten entries, so kIfdSize = 2 + 120 + 4 = 126; it is followed by the three
    // bits-per-sample SHORTs (6 bytes) and then the pixels.
    constexpr int kEntries = 10;
    constexpr int kIfdSize = 2 + kEntries * 12 + 4;
    QByteArray out("II*\0", 4);
    put32le(out, 8);
    for (qsizetype p = 0; p < pages.size(); ++p) {
        const TiffPage &page = pages[p];
        // Worked through for the first page: ifdAt = 8, bitsAt = 134, dataAt = 140; a 24x16 page
        // at 8 bits has fullBytes = 1152, so the next directory starts at 1292.
        const quint32 ifdAt = quint32(out.size());
        const quint32 bitsAt = ifdAt + kIfdSize;
        const quint32 dataAt = bitsAt + 6;
        const qint64 fullBytes = qint64(page.width) * page.height * 3 * (bits / 8);
        // A negative dataLimit writes every pixel; otherwise at most dataLimit bytes follow, yet
        // the entry below still claims fullBytes.
        const qint64 written = dataLimit >= 0 ? qMin(dataLimit, fullBytes) : fullBytes;
        const auto entry = [&](quint16 tag, quint16 type, quint32 count, quint32 value) { tiffEntry(out, tag, type, count, value); };
        put16le(out, kEntries);
        entry(256, 4, 1, quint32(page.width));
        entry(257, 4, 1, quint32(page.height));
        entry(258, 3, 3, bitsAt);
        entry(259, 3, 1, 1); // no compression
        entry(262, 3, 1, 2); // RGB
        entry(273, 4, 1, dataAt);
        entry(277, 3, 1, 3);
        entry(278, 4, 1, quint32(page.height));
        entry(279, 4, 1, quint32(fullBytes));
        entry(284, 3, 1, 1); // chunky
        // The next-directory offset points right after this page's written pixels, which is where
        // the loop puts the next directory; zero ends the chain.
        const quint32 next = p + 1 < pages.size() ? quint32(dataAt + written) : 0;
        put32le(out, next);
        for (int i = 0; i < 3; ++i)
            put16le(out, quint16(bits));
        QByteArray pixel;
        // Every pixel of a page is its one colour; 16-bit samples scale 0..255 to 0..65535 by
        // multiplying by 257.
        for (const int v : {page.color.red(), page.color.green(), page.color.blue()}) {
            if (bits == 16)
                put16le(pixel, quint16(v * 257));
            else
                pixel.append(char(v));
        }
        QByteArray data;
        data.reserve(written);
        // Whole pixels are appended until the target is reached, then cut back, so a limit that is
        // not a multiple of the pixel size ends mid-pixel.
        while (data.size() < written)
            data += pixel;
        data.truncate(written);
        out += data;
    }
    return out;
}

// Bits written MSB first, with the 0xFF byte stuffing of JPEG entropy data.
class BitWriter {
public:
    // Takes the low `length` bits of `code`, most significant first; put(5, 3) adds the bits 1, 0,
    // 1.
    void put(quint32 code, int length)
    {
        for (int i = length - 1; i >= 0; --i) {
            FByte = quint8((FByte << 1) | ((code >> i) & 1u));
            if (++FCount == 8)
                flushByte();
        }
    }
    // Pads a partial byte with one bits and returns the bytes; a writer started fresh is needed
    // for the next run of entropy data.
    QByteArray finish()
    {
        while (FCount != 0)
            put(1, 1);
        return FOut;
    }

private:
    void flushByte()
    {
        FOut.append(char(FByte));
        // A 0xFF in entropy data is followed by a zero byte so a decoder does not read it as a
        // marker.
        if (FByte == 0xFF)
            FOut.append('\0');
        FByte = 0;
        FCount = 0;
    }
    QByteArray FOut;
    quint8 FByte = 0;
    int FCount = 0;
};

struct HuffmanCode {
    quint32 code = 0;
    int length = 0;
};

// Assigns canonical codes from the counts per length: codes of one length are consecutive, and the
// next length starts at the following code shifted left once. With one code of length 1, symbol 0
// gets code 0 of length 1; fifteen codes of length 4 get 0000 to 1110. Symbols without a code keep
// length 0.
std::array<HuffmanCode, 256> canonicalCodes(const std::array<quint8, 16> &bits, const std::vector<quint8> &values)
{
    std::array<HuffmanCode, 256> codes{};
    quint32 code = 0;
    size_t k = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < bits[size_t(len - 1)]; ++i)
            codes[values[k++]] = {code++, len};
        code <<= 1;
    }
    return codes;
}

// The length field counts itself but not the marker: the 65-byte body of dqtOfOnes gives 67.
QByteArray segment(quint8 marker, const QByteArray &body)
{
    QByteArray out;
    out.append(char(0xFF)).append(char(marker));
    put16be(out, quint16(body.size() + 2));
    return out + body;
}

// A quantisation table of ones: each coefficient is stored as it is.
QByteArray dqtOfOnes() { return segment(0xDB, QByteArray(1, '\0') + QByteArray(64, '\1')); }

QByteArray dht(int tableClass, const std::array<quint8, 16> &bits, const std::vector<quint8> &values)
{
    // The class sits in the high four bits and the table number, here always 0, in the low four.
    QByteArray body(1, char(tableClass << 4));
    for (const quint8 b : bits)
        body.append(char(b));
    for (const quint8 v : values)
        body.append(char(v));
    return segment(0xC4, body);
}

// Precision 8, then per component its id (counting from 1), sampling 0x11 and quantisation table
// 0.
QByteArray frameHeader(quint8 marker, int width, int height, int components)
{
    QByteArray sof;
    sof.append(char(8));
    put16be(sof, quint16(height));
    put16be(sof, quint16(width));
    sof.append(char(components));
    for (int c = 1; c <= components; ++c)
        sof.append(char(c)).append(char(0x11)).append('\0');
    return segment(marker, sof);
}

// A baseline JPEG of 8x8 blocks each of one value: only DC coefficients, so
// the AC table holds just the end-of-block symbol. `sample` gives component
// c of block (bx, by) in 0..255; with a restart interval, a restart marker
// follows every that many blocks.
QByteArray blockJpeg(int width, int height, int components, bool adobe, int restartInterval,
                     const std::function<int(int c, int bx, int by)> &sample)
{
    // The standard DC table of luminance.
    const std::array<quint8, 16> dcBits{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<quint8> dcValues{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::array<quint8, 16> acBits{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<quint8> acValues{0x00};
    const auto dc = canonicalCodes(dcBits, dcValues);
    const auto ac = canonicalCodes(acBits, acValues);

    // Segments go out in this order: start of image, optional Adobe marker, quantisation, frame,
    // both Huffman tables, optional restart interval, then the scan.
    QByteArray out("\xFF\xD8", 2);
    if (adobe) {
        QByteArray app14("Adobe", 5);
        put16be(app14, 100);
        put16be(app14, 0);
        put16be(app14, 0);
        app14.append('\0'); // no colour transform: the samples are stored as they are
        out += segment(0xEE, app14);
    }
    out += dqtOfOnes();
    out += frameHeader(0xC0, width, height, components);
    out += dht(0, dcBits, dcValues) + dht(1, acBits, acValues);
    if (restartInterval > 0) {
        QByteArray dri;
        put16be(dri, quint16(restartInterval));
        out += segment(0xDD, dri);
    }
    // Every component uses DC and AC tables 0; the spectral range is 0 to 63 with no successive
    // approximation, as a baseline scan needs.
    QByteArray sos(1, char(components));
    for (int c = 1; c <= components; ++c)
        sos.append(char(c)).append('\0');
    sos.append('\0').append(char(63)).append('\0');
    out += segment(0xDA, sos);

    BitWriter bits;
    std::vector<int> previous(size_t(components), 0);
    // Blocks run left to right then top to bottom over rounded-up 8x8 cells: 40x24 gives 5 across
    // and 15 blocks.
    const int across = (width + 7) / 8;
    const int blocks = across * ((height + 7) / 8);
    for (int b = 0; b < blocks; ++b) {
        // Before every `restartInterval`-th block the bits are flushed, a restart marker numbered
        // 0 to 7 cyclically is written and the DC predictors reset; with interval 5, block 5 gets
        // marker 0 and block 45 gets marker 0 again.
        if (restartInterval > 0 && b > 0 && b % restartInterval == 0) {
            out += bits.finish();
            bits = BitWriter();
            out.append(char(0xFF)).append(char(0xD0 + (b / restartInterval - 1) % 8));
            std::fill(previous.begin(), previous.end(), 0);
        }
        for (int c = 0; c < components; ++c) {
            // With a quantisation table of ones, a flat block's DC coefficient is eight times its
            // level-shifted sample: sample 200 gives 576.
            const int value = 8 * (sample(c, b % across, b / across) - 128);
            const int diff = value - previous[size_t(c)];
            previous[size_t(c)] = value;
            // The category is the bit length of |diff|: 576 needs 10 bits, so category 10.
            int category = 0;
            for (int m = diff < 0 ? -diff : diff; m; m >>= 1)
                ++category;
            bits.put(dc[size_t(category)].code, dc[size_t(category)].length);
            if (category)
                bits.put(quint32(diff >= 0 ? diff : diff - 1) & ((1u << category) - 1), category);
            // The AC table's only symbol ends the block at once, leaving every AC coefficient
            // zero.
            bits.put(ac[0].code, ac[0].length);
        }
    }
    out += bits.finish();
    out.append(char(0xFF)).append(char(0xD9));
    return out;
}

} // namespace

// A negative limit writes every page's pixels in full.
QByteArray tiffFile(const QList<TiffPage> &pages, int bitsPerSample) { return tiff(pages, bitsPerSample, -1); }

// One red 8-bit page whose directory claims width x height pixels while only 64 bytes of pixels
// are written.
QByteArray tiffClaiming(int width, int height) { return tiff({{width, height, Qt::red}}, 8, 64); }

// Every block of every component is one flat ink value, so the whole picture is a single colour.
QByteArray cmykJpeg(int width, int height, const uchar ink[4])
{
    // Adobe stores CMYK inverted.
    return blockJpeg(width, height, 4, true, 0, [&](int c, int, int) { return 255 - ink[c]; });
}

// Each row starts with filter byte 0, then one grey and one alpha byte per pixel; colour type 4 at
// depth 8.
QByteArray greyAlphaPng(int width, int height, int grey, int alpha)
{
    QByteArray rows;
    for (int y = 0; y < height; ++y) {
        rows.append('\0');
        for (int x = 0; x < width; ++x)
            rows.append(char(grey)).append(char(alpha));
    }
    return pngFile(pngHeader(width, height, 8, 4, false), rows);
}

// Patches the IHDR of a real 8x8 PNG: after the 8-byte signature and the chunk's length and type,
// width sits at 16 and height at 20, and the CRC at 29 covers the type and 13 data bytes from 12
// to 28.
QByteArray pngClaiming(int width, int height)
{
    QImage small(8, 8, QImage::Format_ARGB32);
    small.fill(Qt::red);
    QByteArray d = encodedPicture(small, "png");
    set32be(d, 16, quint32(width));
    set32be(d, 20, quint32(height));
    set32be(d, 29, crc32(d.mid(12, 17)));
    return d;
}

// Walks the segments from just past the start marker, each time skipping 2 + the segment's own
// length, until it reaches a frame header; there height sits at i + 5, width at i + 7, the
// component count at i + 9 and each component's sampling byte at i + 11 + 3c. Gives an empty array
// if no frame header comes first or the bytes run out.
QByteArray jpegClaiming(int width, int height, bool progressive, bool fullChroma)
{
    QImage small(16, 16, QImage::Format_RGB32);
    small.fill(Qt::red);
    QByteArray d = encodedPicture(small, "jpeg", progressive);
    // The loop also stops at a byte that is not 0xFF, so entropy data is never walked into.
    for (qsizetype i = 2; i + 9 < d.size() && uchar(d[i]) == 0xFF;) {
        const uchar marker = uchar(d[i + 1]);
        if (marker == 0xC0 || marker == 0xC2) {
            set16be(d, i + 5, quint16(height));
            set16be(d, i + 7, quint16(width));
            // Qt writes 2x2 luma sampling; 1x1 everywhere makes chroma blocks as many as luma ones.
            for (int c = 0; fullChroma && c < uchar(d[i + 9]); ++c)
                d[i + 11 + 3 * c] = char(0x11);
            return d;
        }
        i += 2 + ((uchar(d[i + 2]) << 8) | uchar(d[i + 3]));
    }
    return {};
}

// A 14-byte file header and a 40-byte info header claim width x height at 24 bits, uncompressed,
// but only 64 bytes of pixels follow.
QByteArray bmpClaiming(int width, int height)
{
    const QByteArray pixels(64, '\x7f');
    QByteArray d("BM", 2);
    put32le(d, quint32(14 + 40 + pixels.size()));
    put32le(d, 0);
    put32le(d, 14 + 40);
    put32le(d, 40);
    put32le(d, quint32(width));
    put32le(d, quint32(height));
    put16le(d, 1);
    put16le(d, 24);
    put32le(d, 0); // no compression
    put32le(d, 0);
    put32le(d, 2835);
    put32le(d, 2835);
    put32le(d, 0);
    put32le(d, 0);
    return d + pixels;
}

// Inserts an APP1 segment right after the start marker holding a big-endian TIFF with one
// Orientation entry; offsets count from the TIFF header, so IFD0 is at 8, and the SHORT fills the
// first half of its four-byte field.
QByteArray withExifOrientation(const QByteArray &jpeg, int orientation)
{
    QByteArray exif("Exif\0\0", 6);
    exif += QByteArray("MM\0\x2a", 4);
    put32be(exif, 8);        // IFD0 right after the TIFF header
    put16be(exif, 1);        // one entry
    put16be(exif, 0x0112);   // Orientation
    put16be(exif, 3);        // SHORT
    put32be(exif, 1);
    put16be(exif, quint16(orientation));
    put16be(exif, 0);
    put32be(exif, 0);        // no next IFD
    return jpeg.left(2) + segment(0xE1, exif) + jpeg.mid(2);
}

// An MNG signature, MHDR claiming width x height, DEFI, then the chunks of a 1x1 grey PNG without
// its own 8-byte signature, and MEND.
QByteArray mngClaiming(quint32 width, quint32 height)
{
    QByteArray mhdr;
    put32be(mhdr, width);
    put32be(mhdr, height);
    put32be(mhdr, 1); // ticks per second
    put32be(mhdr, 1); // layers
    put32be(mhdr, 1); // frames
    put32be(mhdr, 0); // play time
    put32be(mhdr, 0); // no simplicity profile given
    QByteArray defi;
    put16be(defi, 1); // object 1, shown, abstract, at the origin
    defi.append('\0').append('\0');
    put32be(defi, 0);
    put32be(defi, 0);
    // One row of one pixel: filter byte 0, then the sample.
    const QByteArray png = pngFile(pngHeader(1, 1, 8, 0, false), QByteArray("\0\x80", 2));
    return QByteArray("\x8AMNG\r\n\x1a\n", 8) + pngChunk("MHDR", mhdr) + pngChunk("DEFI", defi) + png.mid(8) +
           pngChunk("MEND", {});
}

// A logical screen of width x height holding a single 1x1 image at the origin, with no colour
// table at all.
QByteArray gifScreen(int width, int height)
{
    QByteArray d("GIF89a", 6);
    put16le(d, quint16(width));
    put16le(d, quint16(height));
    d.append('\0').append('\0').append('\0'); // no colour table
    d.append(',');
    put16le(d, 0);
    put16le(d, 0);
    put16le(d, 1);
    put16le(d, 1);
    d.append('\0');
    // LZW with 2-bit symbols, 3-bit codes: clear (4), index 0, end (5).
    d.append(QByteArray("\x02\x02\x44\x01\x00", 5));
    return d.append(';');
}

// Each zTXt body is the keyword, its zero terminator, compression method 0 and the zlib stream;
// four chunks of 1 << 20 letters each inflate to 4 MiB from a small file.
QByteArray ztxtBombPng(int chunks, int inflated)
{
    // Not zeros: the text ends at its first zero byte, and an empty text costs nothing.
    const QByteArray text = qCompress(QByteArray(inflated, 'a'), 9).mid(4);
    QByteArray texts;
    for (int i = 0; i < chunks; ++i)
        texts += pngChunk("zTXt", "Comment" + QByteArray::number(i) + QByteArray(2, '\0') + text);
    QByteArray rows;
    // Eight rows of an 8x8 grey picture: filter byte 0, then eight equal samples stepping by 32
    // per row.
    for (int y = 0; y < 8; ++y)
        rows += QByteArray(1, '\0') + QByteArray(8, char(y * 32));
    return pngFile(pngHeader(8, 8, 8, 0, false), rows, texts);
}

// Inserts comment segments after the start marker until the file is at least `size` bytes. Each
// segment costs its body plus 4 and a body is at most 65533, so a length field never exceeds
// 65535. Missing 70000 gives bodies 65533 and 4459, exactly. A remainder of one to three bytes
// still gets an empty 4-byte comment, overshooting by up to 3.
QByteArray paddedJpeg(const QByteArray &jpeg, qsizetype size)
{
    QByteArray comments;
    for (qsizetype missing = size - jpeg.size(); missing > 0;) {
        const qsizetype body = qBound(qsizetype(0), missing - 4, qsizetype(65533));
        comments += segment(0xFE, QByteArray(body, ' '));
        missing -= body + 4;
    }
    return jpeg.left(2) + comments + jpeg.mid(2);
}

QByteArray manyScansJpeg(int width, int height, int scans, bool lateColour)
{
    // DC differences are all zero: one 1-bit code. The AC table holds the
    // fifteen end-of-band run symbols, 4 bits each.
    const std::array<quint8, 16> dcBits{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<quint8> dcValues{0};
    const std::array<quint8, 16> acBits{0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The fifteen symbols r << 4 for r = 0..14 are end-of-band runs with r extra bits, i.e. runs
    // from 1 << r to (2 << r) - 1 blocks.
    std::vector<quint8> acValues;
    for (int r = 0; r < 15; ++r)
        acValues.push_back(quint8(r << 4));
    const auto ac = canonicalCodes(acBits, acValues);
    // 512x512 gives 64 x 64 = 4096 blocks per component.
    const int blocks = ((width + 7) / 8) * ((height + 7) / 8);
    // Every component uses tables 0.
    const auto scanHeader = [](QList<int> components, int ss, int se, int ah, int al) {
        QByteArray sos(1, char(components.size()));
        for (const int c : components)
            sos.append(char(c)).append('\0');
        sos.append(char(ss)).append(char(se)).append(char(ah << 4 | al));
        return segment(0xDA, sos);
    };
    const auto dcScan = [&](QList<int> components) {
        // One bit per block and component: the single 1-bit DC code, meaning a difference of zero.
        BitWriter dc;
        for (qsizetype b = 0; b < blocks * components.size(); ++b)
            dc.put(0, 1);
        return scanHeader(components, 0, 0, 0, 0) + dc.finish();
    };

    QByteArray out("\xFF\xD8", 2);
    out += dqtOfOnes();
    // Progressive frame with one component, or three when lateColour asks for colour that only
    // arrives in the last scan.
    out += frameHeader(0xC2, width, height, lateColour ? 3 : 1);
    out += dht(0, dcBits, dcValues) + dht(1, acBits, acValues);
    out += dcScan({1});
    // Each AC scan is a first pass over the whole band at full precision,
    // which the decoder accepts over and over. It says in a few end-of-band
    // runs that every block is empty, yet the decoder still visits every block
    // of the picture.
    QByteArray runs;
    {
        BitWriter bits;
        // Runs are capped at 32767 blocks, the largest with r = 14. For 4096 blocks, r becomes 12
        // (2 << 12 = 8192 > 4096), sending one 4-bit code and 12 zero bits: two bytes for the
        // whole band.
        for (int remaining = blocks; remaining > 0;) {
            const int run = qMin(remaining, 32767);
            int r = 0;
            while ((2 << r) <= run)
                ++r;
            const HuffmanCode code = ac[size_t(r << 4)];
            bits.put(code.code, code.length);
            if (r)
                bits.put(quint32(run - (1 << r)), r);
            remaining -= run;
        }
        runs = bits.finish();
    }
    // The scan count stays at `scans`: one DC scan plus scans - 1 AC scans, or with lateColour one
    // DC scan, scans - 2 AC scans and the colour DC scan.
    for (int s = lateColour ? 2 : 1; s < scans; ++s)
        out += scanHeader({1}, 1, 63, 0, 0) + runs;
    if (lateColour)
        out += dcScan({2, 3});
    out.append(char(0xFF)).append(char(0xD9));
    return out;
}

// Cuts at half the bytes, wherever that falls, and appends an end-of-image marker.
QByteArray halfThenEoi(const QByteArray &jpeg) { return jpeg.left(jpeg.size() / 2) + QByteArray("\xFF\xD9", 2); }

// A frame header with marker 0xC9 and a scan header over one component, but no entropy-coded data
// before the end marker.
QByteArray arithmeticJpegClaiming(int width, int height)
{
    QByteArray out("\xFF\xD8", 2);
    out += dqtOfOnes();
    out += frameHeader(0xC9, width, height, 1);
    out += segment(0xDA, QByteArray("\x01\x01\x00\x00\x3F\x00", 6));
    return out.append(char(0xFF)).append(char(0xD9));
}

QByteArray tiffStripsClaiming(int width, int height)
{
    constexpr int kEntries = 10;
    // The one directory fills 8 to 133, so the bits SHORTs start at 134, the strip offsets at 140,
    // and the strip counts after height four-byte offsets: 4140 for height 1000.
    constexpr quint32 kBitsAt = 8 + 2 + kEntries * 12 + 4;
    constexpr quint32 kOffsetsAt = kBitsAt + 6;
    const quint32 countsAt = kOffsetsAt + 4 * quint32(height);
    QByteArray out("II*\0", 4);
    put32le(out, 8);
    const auto entry = [&](quint16 tag, quint16 type, quint32 count, quint32 value) { tiffEntry(out, tag, type, count, value); };
    put16le(out, kEntries);
    entry(256, 4, 1, quint32(width));
    entry(257, 4, 1, quint32(height));
    entry(258, 3, 3, kBitsAt);
    entry(259, 3, 1, 1); // no compression
    entry(262, 3, 1, 2); // RGB
    entry(273, 4, quint32(height), kOffsetsAt);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, 1); // one row a strip
    entry(279, 4, quint32(height), countsAt);
    entry(284, 3, 1, 1); // chunky
    put32le(out, 0);
    for (int i = 0; i < 3; ++i)
        put16le(out, 8);
    // Every strip starts at the offsets table itself: the file holds no pixels.
    for (int i = 0; i < height; ++i)
        put32le(out, kOffsetsAt);
    // Every strip claims the largest 32-bit byte count, yet the file ends right after this table.
    for (int i = 0; i < height; ++i)
        put32le(out, 0xFFFFFFFFu);
    return out;
}

namespace {

// Smooth ramps with a fine checker and an alpha ramp: every coefficient band
// of a JPEG and every PNG filter has something to do.
QImage seedPattern(int w, int h)
{
    // Needs w and h of at least 2, since the ramps divide by w - 1 and h - 1.
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgba(x * 255 / (w - 1), y * 255 / (h - 1), ((x / 2 + y / 2) % 2) * 160 + 40,
                                       255 - x * 200 / (w - 1)));
    return image;
}

QImage opaque(const QImage &image, QImage::Format format = QImage::Format_RGB32)
{
    // Converting to RGB32 by default drops the alpha ramp; other formats also reduce colour, as
    // with grey, palette and mono.
    return image.convertToFormat(format);
}

// An 8-bit RGBA PNG in Adam7 order, which Qt's writer does not make.
QByteArray interlacedPng(const QImage &picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    struct Pass {
        int x0, y0, dx, dy;
    };
    // The seven Adam7 passes as start column, start row, column step, row step.
    const Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    QByteArray rows;
    for (const Pass &p : passes) {
        // A pass starting past the right edge has no rows at all, so it writes no filter bytes;
        // every written row uses filter 0. For 64x48, pass 1 takes 8 pixels on each of 6 rows.
        if (p.x0 >= image.width())
            continue;
        for (int y = p.y0; y < image.height(); y += p.dy) {
            rows.append('\0');
            for (int x = p.x0; x < image.width(); x += p.dx) {
                const QRgb c = image.pixel(x, y);
                rows.append(char(qRed(c))).append(char(qGreen(c))).append(char(qBlue(c))).append(char(qAlpha(c)));
            }
        }
    }
    return pngFile(pngHeader(image.width(), image.height(), 8, 6, true), rows);
}

} // namespace

namespace {

// Filter type `type` of one row of `n` bytes against the row above.
QByteArray filtered(int type, const QByteArray &row, const QByteArray &prior, int bpp)
{
    // a is the byte bpp to the left, b the one above, c the one above-left, with zero beyond the
    // left edge; the output byte is x minus the prediction, modulo 256.
    QByteArray out(row.size() + 1, '\0');
    out[0] = char(type);
    for (int i = 0; i < row.size(); ++i) {
        const int x = uchar(row[i]), a = i >= bpp ? uchar(row[i - bpp]) : 0, b = uchar(prior[i]),
                  c = i >= bpp ? uchar(prior[i - bpp]) : 0;
        int predicted = 0;
        switch (type) {
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: {
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            // Paeth picks whichever of a, b, c lies nearest to a + b - c, ties going to a then b:
            // a = 10, b = 20, c = 15 gives pa = 5, pb = 5, pc = 0, so c.
            predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            break;
        }
        default: break;
        }
        out[i + 1] = char(x - predicted);
    }
    return out;
}

} // namespace

// An empty `filters` cycles through filter types 0 to 4; otherwise row n of the whole file,
// counted across passes, uses filters[n % size].
QByteArray pngOf(const QImage &picture, int colourType, int depth, bool interlaced, const QByteArray &extra, bool keyed,
                 const QByteArray &filters)
{
    const QByteArray types = filters.isEmpty() ? QByteArray("\0\1\2\3\4", 5) : filters;
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    const int channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    const int bits = channels * depth;
    // Highest sample for depths up to 8: 1, 3, 15 or 255; 16-bit samples are built separately
    // below.
    const int maxLevel = (1 << std::min(depth, 8)) - 1;
    // Samples of one pixel, at the file's depth.
    const auto samples = [&](int x, int y) {
        const QRgb c = image.pixel(x, y);
        const int grey = qGray(c);
        QList<int> s;
        switch (colourType) {
        case 0: s = {grey}; break;
        case 2: s = {qRed(c), qGreen(c), qBlue(c)}; break;
        // Palette pixels are indices, so grey scales straight to 0..maxLevel: at depth 2, grey 200
        // gives index 2.
        case 3: return QList<int>{grey * maxLevel / 255};
        case 4: s = {grey, qAlpha(c)}; break;
        default: s = {qRed(c), qGreen(c), qBlue(c), qAlpha(c)}; break;
        }
        for (int &v : s)
            v = depth == 16 ? v << 8 | ((x * 37 + y * 11 + v) & 0xFF) : v * maxLevel / 255;
        return s;
    };
    QByteArray extras = extra;
    if (colourType == 3) {
        QByteArray plte, trns;
        // One palette entry per possible index; transparency entries repeat 0, 128 and 255 per
        // index modulo 7, and are added only at depth 8.
        for (int i = 0; i <= maxLevel; ++i) {
            const int g = i * 255 / maxLevel;
            plte.append(char(g)).append(char(255 - g / 2)).append(char(g / 3 + 40));
            trns.append(char(i % 7 == 0 ? 0 : i % 7 == 1 ? 128 : 255));
        }
        extras += pngChunk("PLTE", plte);
        if (depth == 8)
            extras += pngChunk("tRNS", trns);
    } else if (keyed && (colourType == 0 || colourType == 2)) {
        QByteArray trns;
        // The key is pixel (0,0)'s own samples as 16-bit values; at depth 16 only pixels matching
        // them, low bytes included, become transparent.
        const QList<int> k = samples(0, 0);
        for (int v : k)
            trns.append(char(v >> 8)).append(char(v & 0xFF));
        extras += pngChunk("tRNS", trns);
    }
    struct Pass {
        int x0, y0, dx, dy;
    };
    const QList<Pass> passes = interlaced ? QList<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                                          : QList<Pass>{{0, 0, 1, 1}};
    QByteArray data;
    int rowIndex = 0;
    for (const Pass &p : passes) {
        // Empty passes are skipped whole, as in interlacedPng.
        if (p.x0 >= image.width() || p.y0 >= image.height())
            continue;
        // Pass width rounded up: 400 wide with x0 = 4 and dx = 8 gives 50 pixels.
        const int width = (image.width() - p.x0 + p.dx - 1) / p.dx;
        const int rowBytes = (width * bits + 7) / 8;
        // The row above starts as zeros at each pass, so filters on a pass's first row predict
        // from nothing above.
        QByteArray prior(rowBytes, '\0');
        for (int y = p.y0; y < image.height(); y += p.dy) {
            QByteArray row(rowBytes, '\0');
            qint64 bit = 0;
            for (int x = p.x0; x < image.width(); x += p.dx)
                for (int v : samples(x, y)) {
                    if (depth == 16) {
                        row[int(bit / 8)] = char(v >> 8);
                        row[int(bit / 8) + 1] = char(v & 0xFF);
                    } else if (depth == 8) {
                        row[int(bit / 8)] = char(v);
                    } else {
                        // Sub-byte samples are packed from the high bits down: at depth 2, bit 0
                        // shifts by 6 and bit 2 by 4.
                        row[int(bit / 8)] = char(uchar(row[int(bit / 8)]) | v << (8 - depth - int(bit % 8)));
                    }
                    bit += depth;
                }
            // Below 8 bits per pixel the filters step one byte back.
            data += filtered(types[rowIndex++ % types.size()], row, prior, std::max(1, bits / 8));
            prior = row;
        }
    }
    return pngFile(pngHeader(image.width(), image.height(), depth, colourType, interlaced), data, extras);
}

QList<QPair<QString, QByteArray>> seedPictures()
{
    // A sequence of filter types for pngOf, cycled row by row.
    static const QByteArray kPaethRuns("\4\4\0\4\4\4\1\4\4\4\4\2\4\4\4\4\4\3", 18);
    const QImage picture = seedPattern(64, 48);
    const QImage rgb = opaque(picture);
    const QImage grey = opaque(picture, QImage::Format_Grayscale8);
    const QImage palette = opaque(picture, QImage::Format_Indexed8);
    const QImage mono = opaque(picture, QImage::Format_Mono);
    // Kept whole, as exif-6, exif-3 and half-then-eoi are derived from these same bytes.
    const QByteArray jpeg = encodedPicture(rgb, "jpeg");
    const uchar ink[4] = {30, 200, 90, 10};
    const QList<QPair<const char *, std::function<QByteArray()>>> seeds = {
        {"baseline.jpg", [&] { return jpeg; }},
        {"progressive.jpg", [&] { return encodedPicture(rgb, "jpeg", true); }},
        {"grey.jpg", [&] { return encodedPicture(grey, "jpeg"); }},
        {"grey-progressive.jpg", [&] { return encodedPicture(grey, "jpeg", true); }},
        {"cmyk.jpg", [&] { return cmykJpeg(40, 24, ink); }},
        {"cmyk-blocks.jpg", [] {
             return blockJpeg(40, 24, 4, true, 0, [](int c, int bx, int by) { return (c * 60 + bx * 40 + by * 70) % 256; });
         }},
        {"exif-6.jpg", [&] { return withExifOrientation(jpeg, 6); }},
        {"exif-3.jpg", [&] { return withExifOrientation(jpeg, 3); }},
        {"restart.jpg", [] {
             return blockJpeg(64, 48, 1, false, 5, [](int, int bx, int by) { return bx * 18 + by * 20; });
         }},
        {"rgb.png", [&] { return encodedPicture(rgb, "png"); }},
        {"rgba.png", [&] { return encodedPicture(picture, "png"); }},
        {"rgba16.png", [&] { return encodedPicture(opaque(picture, QImage::Format_RGBA64), "png"); }},
        {"grey.png", [&] { return encodedPicture(grey, "png"); }},
        {"grey16.png", [&] { return encodedPicture(opaque(picture, QImage::Format_Grayscale16), "png"); }},
        {"palette.png", [&] { return encodedPicture(palette, "png"); }},
        {"mono.png", [&] { return encodedPicture(mono, "png"); }},
        {"grey-alpha.png", [] { return greyAlphaPng(24, 16, 200, 128); }},
        {"interlaced.png", [&] { return interlacedPng(picture); }},
        // Larger than the thumbnail's box: scaled as rows arrive, the
        // interlaced ones from their first passes only.
        {"grey4-interlaced-scaled.png", [] { return pngOf(seedPattern(400, 300), 0, 4, true); }},
        {"palette2-interlaced-scaled.png", [] { return pngOf(seedPattern(300, 200), 3, 2, true); }},
        {"rgb16-keyed-scaled.png", [] { return pngOf(seedPattern(120, 90), 2, 16, false, {}, true); }},
        {"palette8-scaled.png", [] { return pngOf(seedPattern(240, 120), 3, 8, false); }},
        // Runs of Paeth rows, which are unfiltered together.
        {"rgb8-paeth-scaled.png", [] { return pngOf(seedPattern(160, 120), 2, 8, false, {}, false, kPaethRuns); }},
        {"rgba8-paeth-interlaced-scaled.png", [] { return pngOf(seedPattern(200, 150), 6, 8, true, {}, false, kPaethRuns); }},
        {"rgb.bmp", [&] { return encodedPicture(opaque(seedPattern(40, 30)), "bmp"); }},
        {"palette.bmp", [&] { return encodedPicture(palette, "bmp"); }},
        {"mono.bmp", [&] { return encodedPicture(mono, "bmp"); }},
        {"rgb.tif", [&] { return encodedPicture(opaque(seedPattern(40, 30)), "tiff"); }},
        {"lzw.tif", [&] { return encodedPicture(rgb, "tiff", false, 1); }},
        {"palette.tif", [&] { return encodedPicture(palette, "tiff", false, 1); }},
        {"grey.tif", [&] { return encodedPicture(grey, "tiff", false, 1); }},
        {"mono.tif", [&] { return encodedPicture(mono, "tiff"); }},
        {"multipage.tif", [] { return tiffFile({{24, 16, Qt::red}, {16, 24, Qt::green}, {8, 8, Qt::blue}}); }},
        {"multipage-16bit.tif", [] { return tiffFile({{24, 16, QColor(0, 128, 255)}, {16, 24, Qt::yellow}}, 16); }},
        // Hostile files, kept small: the limits, not the size, must stop them.
        {"hostile-mng-named.png", [] { return mngClaiming(16000, 16000); }},
        {"hostile-gif-screen.jpg", [] { return gifScreen(16000, 16000); }},
        {"hostile-ztxt-bomb.png", [] { return ztxtBombPng(4, 1 << 20); }},
        {"hostile-claims-huge.png", [] { return pngClaiming(60000, 60000); }},
        {"hostile-progressive-claims-huge.jpg", [] { return jpegClaiming(19999, 20000, true, true); }},
        {"hostile-many-scans.jpg", [] { return manyScansJpeg(512, 512, 500); }},
        {"hostile-half-then-eoi.jpg", [&] { return halfThenEoi(jpeg); }},
        {"hostile-arithmetic-claims-huge.jpg", [] { return arithmeticJpegClaiming(19999, 20000); }},
        {"hostile-strips-claim-4gib.tif", [] { return tiffStripsClaiming(400, 1000); }},
        {"hostile-claims-huge.tif", [] { return tiffClaiming(60000, 60000); }},
        {"hostile-claims-huge.bmp", [] { return bmpClaiming(30000, 30000); }},
    };
    QList<QPair<QString, QByteArray>> out;
    // Every generator runs here, while the locals it captures by reference still exist; names are
    // Latin-1.
    for (const auto &[name, bytes] : seeds)
        out.append({QString::fromLatin1(name), bytes()});
    return out;
}

} // namespace testing
