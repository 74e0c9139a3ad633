// Progressive JPEG thumbnails from the DC scans alone (see jpeg_dc.h).
//
// Hostile input: the file is read through a 64 KB window and never past its
// end, every length and table index is checked before use, and the memory
// the header claims is checked before it is allocated. Whatever in the
// headers this decoder does not plainly recognise is left to libjpeg-turbo
// before any pixel is decoded; once the first scan has begun, damaged data is
// refused where libjpeg-turbo would warn (which the libjpeg path refuses too).
#include "jpeg_dc.h"

#include "codec.h"
#include "error.h"
#include "jpeg_limits.h"
#include "picture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>
#include <unistd.h>

namespace decoding {
namespace {

using jpeg::kMaxDcBytes;
using jpeg::kMaxScans;
using jpeg::kPixelsPerByteAtMost;

// A DC sent at reduced precision (successive approximation) is known to an
// interval of (1 << Al) x Q0 / 8 pixel levels. Up to 4 levels the thumbnail
// takes the middle of that interval and does not wait for the refinement
// scans, which encoders put after AC scans: on the benchmark's photos at
// quality 90 waiting gains 0.2 dB (46.3 to 46.5 mean, 43.6 to 43.7 worst,
// against the whole picture at 100) for reading 20 times as much of the
// file. Coarser steps cost more: at quality 50, 40, 30 and 20 (Al = 1)
// not waiting gave 44, 42, 39 and 36 dB where waiting gives 48-49.
constexpr qint64 kLargestDcStep = 4 * 8;

// How far a colour sample's slope against the luma is trusted: a variance
// of the luma means over a sample's neighbours (in squared pixel levels)
// this small or smaller mostly is noise, and the slope fades with it.
constexpr float kSlopeDamping = 25;

std::atomic<int> madeThumbnails{0};

// What the headers show that this decoder leaves to libjpeg-turbo.
struct NotOurs {};

[[noreturn]] void fail(const char *why) { throw platform::Error(QString::fromLatin1(why)); }

class Input {
public:
    explicit Input(int fd) : FFd(fd), FBuffer(new quint8[kSize]) {}

    int byte()
    {
        if (FAt == FEnd)
            fill();
        return FBuffer[FAt++];
    }
    int word()
    {
        const int high = byte();
        return high << 8 | byte();
    }
    void skip(qint64 count)
    {
        while (count > 0) {
            if (FAt == FEnd)
                fill();
            const size_t step = size_t(std::min<qint64>(count, qint64(FEnd - FAt)));
            FAt += step;
            count -= qint64(step);
        }
    }
    void read(quint8 *out, size_t count)
    {
        while (count > 0) {
            if (FAt == FEnd)
                fill();
            const size_t step = std::min(count, FEnd - FAt);
            std::memcpy(out, FBuffer.get() + FAt, step);
            FAt += step;
            out += step;
            count -= step;
        }
    }

    // The next marker, stepping over what is not one: entropy-coded data
    // (of the AC scans, or what is left of a scan), stuffed zeros and fill
    // bytes. A marker the bit reader has met comes first.
    int nextMarker()
    {
        if (const int m = Pending) {
            Pending = 0;
            return m;
        }
        for (;;) {
            if (FAt == FEnd)
                fill();
            const auto *start = FBuffer.get() + FAt;
            const auto *ff = static_cast<const quint8 *>(std::memchr(start, 0xFF, FEnd - FAt));
            if (!ff) {
                FAt = FEnd;
                continue;
            }
            FAt += size_t(ff - start) + 1;
            int c;
            do
                c = byte();
            while (c == 0xFF);
            if (c != 0)
                return c;
        }
    }

    // Entropy-coded data up to 8 bytes at a time for the bit reader; stops
    // at a marker, which it keeps in Pending.
    int Pending = 0;
    bool dataByte(int &out)
    {
        if (Pending)
            return false;
        int b = byte();
        if (b == 0xFF) {
            int c;
            do
                c = byte();
            while (c == 0xFF);
            if (c != 0) {
                Pending = c;
                return false;
            }
        }
        out = b;
        return true;
    }

private:
    // At the end of the file the data is cut off: nothing is made up.
    void fill()
    {
        ssize_t n;
        do
            n = ::read(FFd, FBuffer.get(), FEnd == 0 ? kFirst : kSize);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            fail("picture data cut off");
        FAt = 0;
        FEnd = size_t(n);
    }

    static constexpr size_t kSize = 64 * 1024;
    // Most files are not progressive and go to libjpeg, which reads them
    // again from the start, once their frame header shows: the first read
    // is of little more than a small file's headers.
    static constexpr size_t kFirst = 4 * 1024;
    int FFd;
    std::unique_ptr<quint8[]> FBuffer;
    size_t FAt = 0, FEnd = 0;
};

// Bits of entropy-coded data, first bit highest. Past a marker there are
// none: a code that would need them is damaged data.
class Bits {
public:
    explicit Bits(Input &in) : FIn(in) {}

    // The next 16 bits, zeros past a marker.
    unsigned peek16()
    {
        if (FCount < 32)
            fill();
        return unsigned(FAcc >> 48);
    }
    void consume(int count)
    {
        if (count > FCount)
            fail("picture data damaged");
        FAcc <<= count;
        FCount -= count;
    }
    int get(int count)
    {
        if (FCount < count)
            fill();
        if (count > FCount)
            fail("picture data damaged");
        const int value = int(FAcc >> (64 - count));
        FAcc <<= count;
        FCount -= count;
        return value;
    }
    // At a restart marker or the end of a scan the rest of the byte is padding.
    void discard()
    {
        FAcc = 0;
        FCount = 0;
    }

private:
    void fill()
    {
        int b;
        while (FCount <= 56 && FIn.dataByte(b)) {
            FAcc |= quint64(b) << (56 - FCount);
            FCount += 8;
        }
    }

    Input &FIn;
    quint64 FAcc = 0;
    int FCount = 0;
};

constexpr int kFastBits = 9;

struct Huffman {
    bool defined = false;
    bool complete = true;     // no code is all ones: libjpeg refuses a table that breaks this
    bool dcValues = true;     // every value a DC difference can have (up to 15 bits)
    std::array<quint16, 1 << kFastBits> fast{}; // length << 8 | value, 0: longer than kFastBits
    std::array<qint32, 17> maxCode{};
    std::array<qint32, 17> offset{};
    std::array<quint8, 256> values{};
};

Huffman makeHuffman(const std::array<int, 16> &counts, const quint8 *values, int total)
{
    Huffman t;
    t.defined = true;
    std::copy(values, values + total, t.values.begin());
    for (int i = 0; i < total; ++i)
        t.dcValues = t.dcValues && values[i] <= 15;
    int code = 0, k = 0;
    for (int length = 1; length <= 16; ++length) {
        const int n = counts[size_t(length - 1)];
        t.offset[size_t(length)] = k - code;
        for (int i = 0; i < n; ++i, ++code, ++k)
            if (length <= kFastBits && code < (1 << length)) {
                const int shift = kFastBits - length;
                for (int low = 0; low < (1 << shift); ++low)
                    t.fast[size_t(code << shift | low)] = quint16(length << 8 | values[k]);
            }
        t.maxCode[size_t(length)] = n ? code - 1 : -1;
        if (n && code >= (1 << length))
            t.complete = false;
        code <<= 1;
    }
    return t;
}

int decodeSymbol(Bits &bits, const Huffman &t)
{
    const unsigned look = bits.peek16();
    if (const quint16 entry = t.fast[look >> (16 - kFastBits)]) {
        bits.consume(entry >> 8);
        return entry & 0xFF;
    }
    for (int length = kFastBits + 1; length <= 16; ++length) {
        const qint32 code = qint32(look >> (16 - length));
        if (code <= t.maxCode[size_t(length)]) {
            bits.consume(length);
            return t.values[size_t(code + t.offset[size_t(length)])];
        }
    }
    fail("picture data damaged");
}

struct Component {
    int id = 0, h = 1, v = 1, table = 0;
    int q0 = -1;                   // the DC quantiser, taken when the component's first scan begins
    std::array<int, 64> coefBits;  // the precision each coefficient has come at, -1: not yet
    int across = 0, down = 0;      // blocks that hold picture
    int stride = 0, rows = 0;      // blocks stored: interleaved scans pad to whole MCUs
    std::vector<qint16> dc;
    qint32 pred = 0;
};

class Decoder {
public:
    Decoder(int fd, int box) : FIn(fd), FBox(box), FSize(fileSize(fd)) {}

    std::optional<DcThumbnail> run()
    {
        try {
            readHeaders();
        } catch (const NotOurs &) {
            return std::nullopt;
        } catch (const platform::Error &) {
            return std::nullopt; // cut off in the headers: libjpeg says so
        }
        allocate();
        readScans();
        DcThumbnail out;
        out.image = picture();
        out.size = FTarget;
        out.orientation = FOrientation;
        ++madeThumbnails;
        return out;
    }

private:
    // The headers up to the first scan. Everything unusual is not ours.
    void readHeaders()
    {
        if (FIn.byte() != 0xFF || FIn.byte() != 0xD8)
            throw NotOurs{};
        for (;;) {
            const int marker = FIn.nextMarker();
            if (marker == 0xDA)
                break;
            if (marker >= 0xE0 && marker <= 0xEF)
                application(marker);
            else if (marker == 0xFE)
                skipSegment();
            else if (marker == 0xDB)
                quantTables();
            else if (marker == 0xC4)
                huffmanTables();
            else if (marker == 0xDD)
                restartInterval();
            else if (marker == 0xC2 && FComponents.empty())
                frame();
            else
                throw NotOurs{}; // other frame kinds, arithmetic conditioning, markers out of place
        }
        if (FComponents.empty())
            throw NotOurs{};
        // The choices of the libjpeg path: its limits, then its DCT scale.
        const qint64 pixels = qint64(FWidth) * FHeight;
        if (pixels > kMaxPicturePixels || FSize < pixels / kPixelsPerByteAtMost)
            throw NotOurs{};
        // A square box fits the stored picture as it fits the upright one.
        const QSize &target = FTarget = fitIntoBox(QSize(FWidth, FHeight), FBox);
        if (qMin(FWidth / target.width(), FHeight / target.height()) < 8)
            throw NotOurs{};
        // Each component's DC gives one value per block. The thumbnail is
        // made of them only where every component has at least as many
        // across and down as the thumbnail has pixels: a subsampled colour
        // component with fewer would be enlarged, and libjpeg's scaled
        // decode draws that detail from AC coefficients this decoder does not
        // read (4:2:0 photos of 4000 x 3000 in a box of 350 came out 5 dB
        // further from the whole picture than libjpeg's, down to 34.7 dB).
        for (const Component &c : FComponents) {
            FMaxH = std::max(FMaxH, c.h);
            FMaxV = std::max(FMaxV, c.v);
        }
        for (Component &c : FComponents) {
            c.across = int((qint64(FWidth) * c.h + 8 * FMaxH - 1) / (8 * FMaxH));
            c.down = int((qint64(FHeight) * c.v + 8 * FMaxV - 1) / (8 * FMaxV));
            if (c.across < target.width() || c.down < target.height())
                throw NotOurs{};
        }
    }

    int segmentLength()
    {
        const int length = FIn.word();
        if (length < 2)
            bad();
        return length - 2;
    }
    void skipSegment() { FIn.skip(segmentLength()); }

    // Before the first scan an odd header is libjpeg's to judge; after it
    // the file is ours and it is an error.
    [[noreturn]] void bad()
    {
        if (!FCommitted)
            throw NotOurs{};
        fail("bad picture header");
    }

    void application(int marker)
    {
        const int length = segmentLength();
        if (marker == 0xE1 && FOrientation == 1) {
            std::vector<quint8> data(static_cast<size_t>(length));
            FIn.read(data.data(), data.size());
            FOrientation = exifOrientation(data.data(), data.size());
            return;
        }
        // As libjpeg tells the colour space: JFIF says YCbCr (and a JFIF of
        // another major version gets a warning, which the libjpeg path
        // refuses); Adobe's marker is left to libjpeg.
        std::array<quint8, 14> head{};
        const int n = std::min(length, int(head.size()));
        FIn.read(head.data(), size_t(n));
        FIn.skip(length - n);
        if (marker == 0xE0 && n >= 14 && std::memcmp(head.data(), "JFIF\0", 5) == 0) {
            if (head[5] != 1)
                throw NotOurs{};
            FJfif = true;
        }
        if (marker == 0xEE && n >= 12 && std::memcmp(head.data(), "Adobe", 5) == 0)
            throw NotOurs{};
    }

    void quantTables()
    {
        int length = segmentLength();
        while (length > 0) {
            const int n = FIn.byte();
            const int wide = n >> 4 ? 2 : 1, index = n & 15;
            if (index > 3 || length < 1 + 64 * wide)
                bad();
            const int q0 = wide == 2 ? FIn.word() : FIn.byte();
            FIn.skip(63 * wide);
            FQuant[size_t(index)] = q0;
            length -= 1 + 64 * wide;
        }
    }

    void huffmanTables()
    {
        int length = segmentLength();
        while (length > 16) {
            const int n = FIn.byte();
            const bool ac = n & 0x10;
            const int index = n & ~0x10;
            std::array<int, 16> counts{};
            int total = 0;
            for (int &c : counts)
                total += c = FIn.byte();
            length -= 17;
            if (index > 3 || total > 256 || total > length)
                bad();
            std::array<quint8, 256> values{};
            FIn.read(values.data(), size_t(total));
            length -= total;
            FHuffman[ac][size_t(index)] = makeHuffman(counts, values.data(), total);
        }
        if (length != 0)
            bad();
    }

    void restartInterval()
    {
        if (segmentLength() != 2)
            bad();
        FRestartInterval = FIn.word();
    }

    void frame()
    {
        const int length = segmentLength();
        if (length < 6)
            throw NotOurs{};
        const int precision = FIn.byte();
        FHeight = FIn.word();
        FWidth = FIn.word();
        const int count = FIn.byte();
        // Grey or three components (YCbCr, unless their names say RGB and
        // no JFIF says otherwise); 12-bit and the rest are libjpeg's.
        if (precision != 8 || FWidth == 0 || FHeight == 0 || (count != 1 && count != 3) || length != 6 + 3 * count)
            throw NotOurs{};
        FComponents.resize(size_t(count));
        for (Component &c : FComponents) {
            c.id = FIn.byte();
            const int factors = FIn.byte();
            c.h = factors >> 4;
            c.v = factors & 15;
            c.table = FIn.byte();
            if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.table > 3)
                throw NotOurs{};
            c.coefBits.fill(-1);
        }
        for (size_t i = 0; i < FComponents.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (FComponents[i].id == FComponents[j].id)
                    throw NotOurs{};
        if (count == 3 && !FJfif && FComponents[0].id == 'R' && FComponents[1].id == 'G' && FComponents[2].id == 'B')
            throw NotOurs{};
    }

    void allocate()
    {
        FCommitted = true;
        FMcusAcross = (FWidth + 8 * FMaxH - 1) / (8 * FMaxH);
        FMcusDown = (FHeight + 8 * FMaxV - 1) / (8 * FMaxV);
        qint64 bytes = 0;
        for (Component &c : FComponents) {
            c.stride = FMcusAcross * c.h;
            c.rows = FMcusDown * c.v;
            bytes += qint64(c.stride) * c.rows * qint64(sizeof(qint16));
        }
        if (bytes > kMaxDcBytes)
            fail("picture too large");
        for (Component &c : FComponents)
            c.dc.assign(size_t(c.stride) * size_t(c.rows), 0);
    }

    // Scans until every component's DC is as precise as the thumbnail
    // wants; the first one's marker has been read.
    void readScans()
    {
        for (int marker = 0xDA;; marker = FIn.nextMarker()) {
            if (marker == 0xDA) {
                scan();
                if (haveDc(true))
                    return;
            } else if (marker == 0xD9) {
                // The file ends with what it has: enough if every component
                // has its DC at some precision.
                if (!haveDc(false))
                    fail("picture data missing");
                return;
            } else if (marker == 0xC4) {
                huffmanTables();
            } else if (marker == 0xDB) {
                quantTables();
            } else if (marker == 0xDD) {
                restartInterval();
            } else if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xDC) {
                skipSegment(); // metadata, and the line count libjpeg ignores too
            } else if (!((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)) {
                fail("bad picture header"); // restarts between scans carry nothing
            }
        }
    }

    bool haveDc(bool precise) const
    {
        for (const Component &c : FComponents) {
            const int bits = c.coefBits[0];
            if (bits < 0 || (precise && (qint64(c.q0) << bits) > kLargestDcStep))
                return false;
        }
        return true;
    }

    void scan()
    {
        if (++FScans > kMaxScans)
            fail("too many scans");
        const int length = segmentLength();
        const int n = FIn.byte();
        if (n < 1 || n > 4 || length != 4 + 2 * n)
            bad();
        std::array<Component *, 4> in{};
        std::array<int, 4> dcTable{}, acTable{};
        for (int i = 0; i < n; ++i) {
            const int id = FIn.byte(), tables = FIn.byte();
            const auto found = std::find_if(FComponents.begin(), FComponents.end(), [&](const Component &c) { return c.id == id; });
            if (found == FComponents.end() || std::find(in.begin(), in.begin() + i, &*found) != in.begin() + i)
                fail("bad scan");
            in[size_t(i)] = &*found;
            dcTable[size_t(i)] = tables >> 4;
            acTable[size_t(i)] = tables & 15;
        }
        const int ss = FIn.byte(), se = FIn.byte(), approximation = FIn.byte();
        const int ah = approximation >> 4, al = approximation & 15;
        // The progressions libjpeg accepts, and the order it accepts them in:
        // a first pass, then refinements of one bit each; DC before AC.
        const bool dc = ss == 0;
        if ((dc && se != 0) || (!dc && (ss > se || se > 63 || n != 1)) || (ah != 0 && al != ah - 1) || al > 13)
            fail("bad scan");
        if (n > 1) {
            int blocks = 0;
            for (int i = 0; i < n; ++i)
                blocks += in[size_t(i)]->h * in[size_t(i)]->v;
            if (blocks > 10)
                fail("bad scan");
        }
        for (int i = 0; i < n; ++i) {
            Component &c = *in[size_t(i)];
            const bool needsTable = !dc || ah == 0;
            const int t = dc ? dcTable[size_t(i)] : acTable[size_t(i)];
            if (needsTable && (t > 3 || !FHuffman[!dc][size_t(t)].defined || !FHuffman[!dc][size_t(t)].complete ||
                               (dc && !FHuffman[0][size_t(t)].dcValues)))
                fail("bad scan");
            if (c.q0 < 0) {
                if (FQuant[size_t(c.table)] < 0)
                    fail("bad scan");
                c.q0 = FQuant[size_t(c.table)];
            }
            if (!dc && c.coefBits[0] < 0)
                fail("bad scan");
            for (int k = ss; k <= se; ++k) {
                if (ah != std::max(c.coefBits[size_t(k)], 0))
                    fail("bad scan");
                c.coefBits[size_t(k)] = al;
            }
        }
        // An AC scan's data is stepped over by the search for the next marker.
        if (dc)
            dcScan(in, n, dcTable, ah, al);
    }

    void dcScan(const std::array<Component *, 4> &in, int n, const std::array<int, 4> &tables, int ah, int al)
    {
        Bits bits(FIn);
        const bool refine = ah != 0;
        const auto block = [&](Component &c, const Huffman &table, int x, int y) {
            qint16 &value = c.dc[size_t(y) * size_t(c.stride) + size_t(x)];
            if (refine) {
                if (bits.get(1))
                    value = qint16(value | (1 << al));
                return;
            }
            const int s = decodeSymbol(bits, table);
            qint32 diff = 0;
            if (s) {
                diff = bits.get(s);
                if (diff < (1 << (s - 1)))
                    diff += 1 - (1 << s);
            }
            c.pred = qint32(quint32(c.pred) + quint32(diff));
            value = qint16(quint32(c.pred) << al);
        };
        // One component alone: a block per MCU, only those that hold
        // picture. Several: whole MCUs of h x v blocks of each.
        const int across = n == 1 ? in[0]->across : FMcusAcross;
        const int down = n == 1 ? in[0]->down : FMcusDown;
        const int interval = FRestartInterval;
        int left = interval, next = 0;
        for (int i = 0; i < n; ++i)
            in[size_t(i)]->pred = 0;
        for (int my = 0; my < down; ++my)
            for (int mx = 0; mx < across; ++mx) {
                if (interval) {
                    if (left == 0) {
                        bits.discard();
                        if (FIn.nextMarker() != 0xD0 + next)
                            fail("picture data damaged");
                        next = (next + 1) & 7;
                        left = interval;
                        for (int i = 0; i < n; ++i)
                            in[size_t(i)]->pred = 0;
                    }
                    --left;
                }
                for (int i = 0; i < n; ++i) {
                    Component &c = *in[size_t(i)];
                    const Huffman &table = FHuffman[0][size_t(tables[size_t(i)] & 3)];
                    if (n == 1) {
                        block(c, table, mx, my);
                        continue;
                    }
                    for (int y = 0; y < c.v; ++y)
                        for (int x = 0; x < c.h; ++x)
                            block(c, table, mx * c.h + x, my * c.v + y);
                }
            }
        bits.discard();
    }

    // Each block's DC as the pixel level libjpeg's 1x1 inverse DCT gives
    // (DC x Q0 / 8 around 128, rounded). A DC still short of bits stands for
    // the middle of the values it may have.
    std::vector<quint8> levels(const Component &c) const
    {
        std::vector<quint8> out(static_cast<size_t>(c.across) * size_t(c.down));
        const int bits = c.coefBits[0];
        const qint64 half = (qint64(1) << bits) - 1;
        for (int y = 0; y < c.down; ++y)
            for (int x = 0; x < c.across; ++x) {
                const qint64 dc = c.dc[size_t(y) * size_t(c.stride) + size_t(x)];
                const qint64 v = 128 + (((2 * dc + half) * c.q0 + 8) >> 4);
                out[size_t(y) * size_t(c.across) + size_t(x)] = quint8(std::clamp<qint64>(v, 0, 255));
            }
        return out;
    }

    // Where each output pixel's centre falls among a component's samples,
    // libjpeg's convention for subsampled components: the two neighbours
    // and the weight of the second, out of 2 x the largest factor.
    struct Tap {
        int first, second, weight;
    };
    static std::vector<Tap> taps(int outputs, int samples, int factor, int largest)
    {
        std::vector<Tap> out(static_cast<size_t>(outputs));
        const int unit = 2 * largest;
        for (int x = 0; x < outputs; ++x) {
            const int p = std::max(0, (2 * x + 1) * factor - largest);
            const int first = std::min(p / unit, samples - 1);
            out[size_t(x)] = {first, std::min(first + 1, samples - 1), p / unit < samples - 1 ? p % unit : 0};
        }
        return out;
    }

    // A plane of samples, and how the output's rows and columns fall on it.
    struct Grid {
        int across = 0, down = 0;
        std::vector<float> value;
        std::vector<Tap> columns, rows;
        float unitAcross = 1, unitDown = 1;
    };

    Grid grid(int width, int height, int across, int down, int h, int v) const
    {
        Grid g;
        g.across = across;
        g.down = down;
        g.value.resize(size_t(across) * size_t(down));
        g.columns = taps(width, across, h, FMaxH);
        g.rows = taps(height, down, v, FMaxV);
        g.unitAcross = float(2 * FMaxH);
        g.unitDown = float(2 * FMaxV);
        return g;
    }

    static void sampleRow(const Grid &g, int y, float *out, int width)
    {
        const Tap &t = g.rows[size_t(y)];
        const float *a = g.value.data() + size_t(t.first) * size_t(g.across);
        const float *b = g.value.data() + size_t(t.second) * size_t(g.across);
        const float down = float(t.weight) / g.unitDown;
        for (int x = 0; x < width; ++x) {
            const Tap &s = g.columns[size_t(x)];
            const float across = float(s.weight) / g.unitAcross;
            const float top = a[s.first] + (a[s.second] - a[s.first]) * across;
            const float bottom = b[s.first] + (b[s.second] - b[s.first]) * across;
            out[x] = top + (bottom - top) * down;
        }
    }

    // One pixel per block of the largest component. A subsampled colour
    // component is interpolated linearly between its samples, centred as
    // libjpeg centres them. Where it has fewer than twice the thumbnail's
    // pixels its edges would still show, and libjpeg's scaled decode draws
    // them from the colour's AC coefficients, which this decoder never
    // reads; there the colour is given the luma's detail where the two go
    // together (colour edges in photos sit on luma edges): within each
    // sample's neighbours, the colour's slope against the luma averaged over
    // the same blocks tells how much of the luma's own variation around its
    // interpolated mean to add. This takes 4:2:0 files shown at about their
    // colour's resolution from 35-37 dB to over 38 against libjpeg's.
    QImage picture() const
    {
        const int width = (FWidth + 7) / 8, height = (FHeight + 7) / 8;
        QImage image(width, height, QImage::Format_RGB32);
        if (image.isNull())
            fail("out of memory");
        const size_t count = FComponents.size();
        std::vector<Grid> grids, lumaMeans, slopes;
        std::vector<bool> guided(count, false);
        for (size_t ci = 0; ci < count; ++ci) {
            const Component &c = FComponents[ci];
            Grid g = grid(width, height, c.across, c.down, c.h, c.v);
            const std::vector<quint8> level = levels(c);
            std::copy(level.begin(), level.end(), g.value.begin());
            grids.push_back(std::move(g));
        }
        const Component &luma = FComponents[0];
        const bool lumaFull = luma.h == FMaxH && luma.v == FMaxV;
        lumaMeans.resize(count);
        slopes.resize(count);
        for (size_t ci = 1; ci < count && lumaFull; ++ci) {
            const Component &c = FComponents[ci];
            // With twice the thumbnail's pixels or more, scaling down
            // averages the colour's edges away as much as libjpeg's would.
            const bool twice = c.across >= 2 * FTarget.width() && c.down >= 2 * FTarget.height();
            if (FMaxH % c.h || FMaxV % c.v || (c.h == FMaxH && c.v == FMaxV) || twice)
                continue;
            guided[ci] = true;
            const int fx = FMaxH / c.h, fy = FMaxV / c.v;
            Grid mean = grid(width, height, c.across, c.down, c.h, c.v);
            const Grid &y = grids[0];
            for (int j = 0; j < c.down; ++j)
                for (int i = 0; i < c.across; ++i) {
                    float sum = 0;
                    int n = 0;
                    for (int yy = j * fy; yy < std::min((j + 1) * fy, height); ++yy)
                        for (int xx = i * fx; xx < std::min((i + 1) * fx, width); ++xx, ++n)
                            sum += y.value[size_t(yy) * size_t(y.across) + size_t(xx)];
                    mean.value[size_t(j) * size_t(c.across) + size_t(i)] =
                        n ? sum / float(n) : y.value[size_t(std::min(j * fy, height - 1)) * size_t(y.across) + size_t(std::min(i * fx, width - 1))];
                }
            Grid slope = grid(width, height, c.across, c.down, c.h, c.v);
            const Grid &col = grids[ci];
            for (int j = 0; j < c.down; ++j)
                for (int i = 0; i < c.across; ++i) {
                    float sl = 0, sc = 0, sll = 0, slc = 0;
                    int n = 0;
                    for (int jj = std::max(0, j - 1); jj <= std::min(c.down - 1, j + 1); ++jj)
                        for (int ii = std::max(0, i - 1); ii <= std::min(c.across - 1, i + 1); ++ii, ++n) {
                            const size_t at = size_t(jj) * size_t(c.across) + size_t(ii);
                            const float l = mean.value[at], v = col.value[at];
                            sl += l;
                            sc += v;
                            sll += l * l;
                            slc += l * v;
                        }
                    const float ml = sl / float(n), mc = sc / float(n);
                    const float var = sll / float(n) - ml * ml, cov = slc / float(n) - ml * mc;
                    slope.value[size_t(j) * size_t(c.across) + size_t(i)] = cov / (var + kSlopeDamping);
                }
            lumaMeans[ci] = std::move(mean);
            slopes[ci] = std::move(slope);
        }

        const auto fix = [](double x) { return int(x * 65536 + 0.5); };
        const int crR = fix(1.40200), cbB = fix(1.77200), cbG = fix(0.34414), crG = fix(0.71414);
        std::array<std::vector<float>, 3> values;
        std::vector<float> meanRow(static_cast<size_t>(width)), slopeRow(static_cast<size_t>(width));
        std::array<std::vector<int>, 3> samples;
        for (size_t ci = 0; ci < count; ++ci) {
            values[ci].resize(size_t(width));
            samples[ci].resize(size_t(width));
        }
        // A component at full resolution is its own row; the others are
        // interpolated, and the guided ones given the luma's detail.
        std::vector<bool> full(count);
        for (size_t ci = 0; ci < count; ++ci)
            full[ci] = FComponents[ci].h == FMaxH && FComponents[ci].v == FMaxV;
        const auto rowValues = [&](size_t ci, int y) {
            float *out = values[ci].data();
            if (full[ci]) {
                std::copy_n(grids[ci].value.data() + size_t(y) * size_t(width), width, out);
                return;
            }
            sampleRow(grids[ci], y, out, width);
            if (!guided[ci])
                return;
            sampleRow(lumaMeans[ci], y, meanRow.data(), width);
            sampleRow(slopes[ci], y, slopeRow.data(), width);
            const float *lumaRow = values[0].data();
            for (int x = 0; x < width; ++x)
                out[x] += slopeRow[size_t(x)] * (lumaRow[x] - meanRow[size_t(x)]);
        };
        // The colour of each sample's blocks, interpolated, no longer
        // averages to the sample: what is missing is spread back the same
        // way, added to the samples themselves.
        for (size_t ci = 1; ci < count; ++ci) {
            if (!guided[ci])
                continue;
            const Component &c = FComponents[ci];
            const int fx = FMaxH / c.h, fy = FMaxV / c.v;
            std::vector<float> sums(grids[ci].value.size(), 0);
            std::vector<int> counts(sums.size(), 0);
            for (int y = 0; y < height; ++y) {
                rowValues(0, y);
                rowValues(ci, y);
                const size_t row = size_t(std::min(y / fy, c.down - 1)) * size_t(c.across);
                for (int x = 0; x < width; ++x) {
                    const size_t at = row + size_t(std::min(x / fx, c.across - 1));
                    sums[at] += std::clamp(values[ci][size_t(x)], 0.0f, 255.0f);
                    ++counts[at];
                }
            }
            for (size_t i = 0; i < sums.size(); ++i)
                if (counts[i])
                    grids[ci].value[i] += grids[ci].value[i] - sums[i] / float(counts[i]);
        }
        for (int y = 0; y < height; ++y) {
            for (size_t ci = 0; ci < count; ++ci) {
                rowValues(ci, y);
                for (int x = 0; x < width; ++x)
                    samples[ci][size_t(x)] = int(std::clamp(values[ci][size_t(x)], 0.0f, 255.0f) + 0.5f);
            }
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            if (count == 1) {
                for (int x = 0; x < width; ++x) {
                    const int g = samples[0][size_t(x)];
                    line[x] = qRgb(g, g, g);
                }
                continue;
            }
            for (int x = 0; x < width; ++x) {
                const int l = samples[0][size_t(x)], cb = samples[1][size_t(x)] - 128, cr = samples[2][size_t(x)] - 128;
                const int r = l + ((crR * cr + 32768) >> 16);
                const int g = l + ((-cbG * cb - crG * cr + 32768) >> 16);
                const int b = l + ((cbB * cb + 32768) >> 16);
                line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
            }
        }
        return image;
    }

    Input FIn;
    const int FBox;
    const qint64 FSize;
    bool FCommitted = false;
    bool FJfif = false;
    int FOrientation = 1;
    int FWidth = 0, FHeight = 0;
    QSize FTarget; // the thumbnail's size, the picture as stored
    int FMaxH = 1, FMaxV = 1, FMcusAcross = 0, FMcusDown = 0;
    int FRestartInterval = 0;
    int FScans = 0;
    std::vector<Component> FComponents;
    std::array<int, 4> FQuant{-1, -1, -1, -1};
    std::array<std::array<Huffman, 4>, 2> FHuffman{}; // DC, AC
};

} // namespace

std::optional<DcThumbnail> decodeJpegDc(int fd, int box)
{
    if (box <= 0)
        return std::nullopt;
    return std::make_unique<Decoder>(fd, box)->run();
}

int jpegDcThumbnails() { return madeThumbnails.load(); }

} // namespace decoding
