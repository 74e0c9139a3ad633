// JPEG through libjpeg-turbo directly, for the control Qt's plugin does not
// give: a bound on scans and on decoder memory, damaged entropy data refused
// instead of padded with grey, and nothing read past what is needed.
#include "codec.h"

#include "error.h"
#include "jpeg_dc.h"
#include "jpeg_limits.h"

#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <unistd.h>

#include <jerror.h>
#include <jpeglib.h>

namespace decoding {
namespace {

using jpeg::kMaxDecoderMemory;
using jpeg::kMaxScans;
using jpeg::kPixelsPerByteAtMost;

struct Source {
    jpeg_source_mgr pub;
    int fd;
    JOCTET buffer[64 * 1024];
};

struct Errors {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct Context {
    jpeg_decompress_struct cinfo{};
    Errors errors{};
    Source source{};
    jpeg_progress_mgr progress{};
    QImage image;
    std::vector<JOCTET> row; // the first row, and CMYK rows before conversion
    int orientation = 1;
    QSize target; // the thumbnail's size, from the whole picture's, as stored
    QString refusal;
};

[[noreturn]] void fail(j_common_ptr cinfo)
{
    auto *errors = reinterpret_cast<Errors *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return; // trace output
    // A warning means damaged data the decoder would paper over (grey
    // padding, skipped segments). Stray bytes between markers are common in
    // files from real cameras and harm nothing.
    if (cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA)
        return;
    fail(cinfo);
}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo)
{
    auto *src = reinterpret_cast<Source *>(cinfo->src);
    ssize_t n;
    do
        n = ::read(src->fd, src->buffer, sizeof src->buffer);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        ERREXIT(cinfo, JERR_INPUT_EOF); // cut off: never make up an end marker
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = size_t(n);
    return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count)
{
    auto *src = reinterpret_cast<Source *>(cinfo->src);
    if (count <= 0)
        return;
    if (size_t(count) <= src->pub.bytes_in_buffer) {
        src->pub.next_input_byte += count;
        src->pub.bytes_in_buffer -= size_t(count);
        return;
    }
    const off_t rest = off_t(count) - off_t(src->pub.bytes_in_buffer);
    src->pub.bytes_in_buffer = 0;
    if (::lseek(src->fd, rest, SEEK_CUR) < 0)
        ERREXIT(cinfo, JERR_INPUT_EOF);
}

bool isRestart(int marker) { return marker >= 0xD0 && marker <= 0xD7; }

// Arithmetic-coded data that meets a marker is silently taken as zeros; a
// marker other than a restart with whole rows of the scan still to come
// means the data ended early.
void checkArithmeticData(j_decompress_ptr cinfo)
{
    if (cinfo->arith_code && cinfo->unread_marker != 0 && !isRestart(cinfo->unread_marker) &&
        cinfo->input_iMCU_row + 1 < cinfo->total_iMCU_rows)
        ERREXIT(cinfo, JERR_INPUT_EOF);
}

void onProgress(j_common_ptr common)
{
    auto *cinfo = reinterpret_cast<j_decompress_ptr>(common);
    if (cinfo->input_scan_number > kMaxScans)
        ERREXIT(common, JERR_NOTIMPL);
    checkArithmeticData(cinfo);
}

long coefficientBytes(const jpeg_decompress_struct &cinfo)
{
    long total = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info &comp = cinfo.comp_info[c];
        total += long(comp.width_in_blocks + comp.h_samp_factor) * long(comp.height_in_blocks + comp.v_samp_factor) *
                 long(DCTSIZE2 * sizeof(JCOEF));
    }
    return total;
}

// Zigzag position of each coefficient of a block, rows first: the order
// progressive scans name their bands in.
constexpr std::array<int, DCTSIZE2> zigzagOfNatural()
{
    std::array<int, DCTSIZE2> table{};
    int k = 0;
    for (int diagonal = 0; diagonal < 2 * DCTSIZE - 1; ++diagonal) {
        const int first = qMax(0, diagonal - (DCTSIZE - 1)), last = qMin(diagonal, DCTSIZE - 1);
        for (int i = 0; i <= last - first; ++i) {
            // Odd diagonals run down to the left, even ones up to the right.
            const int row = diagonal % 2 ? first + i : last - i;
            table[size_t(row * DCTSIZE + diagonal - row)] = k++;
        }
    }
    return table;
}
constexpr std::array<int, DCTSIZE2> kZigzag = zigzagOfNatural();

// The rows (and the same columns) of a block that libjpeg-turbo's inverse
// DCT reads for an output block of `size` pixels a side (jidctred.c): the
// 4x4 one skips row 4, the 2x2 one rows 2, 4 and 6, the 1x1 one takes DC.
unsigned rowsUsed(int size)
{
    switch (size) {
    case 1: return 0b00000001;
    case 2: return 0b10101011;
    case 4: return 0b11101111;
    default: return 0b11111111;
    }
}

// Output block sides of one component, across and down.
std::pair<int, int> outputBlockSize(const jpeg_component_info &comp)
{
#if JPEG_LIB_VERSION >= 70
    return {comp.DCT_h_scaled_size, comp.DCT_v_scaled_size};
#else
    return {comp.DCT_scaled_size, comp.DCT_scaled_size};
#endif
}

// Whether every coefficient the output will use has come in at least once,
// at whatever precision. The scale is not the same for every component:
// libjpeg widens a subsampled component's inverse DCT instead of upsampling
// it (4:2:0 chroma takes a 2x2 block at 1/8 scale).
bool haveNeededCoefficients(const jpeg_decompress_struct &cinfo)
{
    for (int c = 0; c < cinfo.num_components; ++c) {
        const auto [across, down] = outputBlockSize(cinfo.comp_info[c]);
        const unsigned cols = rowsUsed(across), rows = rowsUsed(down);
        for (int row = 0; row < DCTSIZE; ++row)
            for (int col = 0; col < DCTSIZE; ++col)
                if ((rows >> row & 1) && (cols >> col & 1) && cinfo.coef_bits[c][kZigzag[size_t(row * DCTSIZE + col)]] < 0)
                    return false;
    }
    return true;
}

// Reads scans only until the coefficients the output uses have all come.
// libjpeg calls the progress monitor only when it reads the scans itself,
// so its checks run here before each row, as they do there.
void consumeNeededScans(jpeg_decompress_struct &cinfo)
{
    for (;;) {
        onProgress(reinterpret_cast<j_common_ptr>(&cinfo));
        switch (jpeg_consume_input(&cinfo)) {
        case JPEG_REACHED_EOI: return;
        case JPEG_SCAN_COMPLETED:
            if (haveNeededCoefficients(cinfo))
                return;
            break;
        case JPEG_SUSPENDED: // our source never suspends
            ERREXIT(&cinfo, JERR_INPUT_EOF);
            return;
        default: break;
        }
    }
}

// All of libjpeg's work; its errors come back here through longjmp, so this
// frame holds nothing that needs destroying.
bool run(Context &ctx, int box, qint64 size)
{
    jpeg_decompress_struct &cinfo = ctx.cinfo;
    if (setjmp(ctx.errors.jump))
        return false;
    jpeg_create_decompress(&cinfo);
    cinfo.src = &ctx.source.pub;
    cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
    cinfo.progress = &ctx.progress;
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);

    const qint64 pixels = qint64(cinfo.image_width) * cinfo.image_height;
    if (pixels > kMaxPicturePixels) {
        ctx.refusal = QStringLiteral("picture too large");
        return false;
    }
    if (!cinfo.arith_code && size < pixels / kPixelsPerByteAtMost) {
        ctx.refusal = QStringLiteral("picture data missing");
        return false;
    }
    const bool multiScan = cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
    if (multiScan && coefficientBytes(cinfo) > kMaxDecoderMemory) {
        ctx.refusal = QStringLiteral("picture too large");
        return false;
    }
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && (ctx.orientation = exifOrientation(m->data, m->data_length)) != 1)
            break;

    cinfo.scale_num = 1;
    cinfo.scale_denom = 1;
    // A square box fits the stored picture as it fits the upright one.
    const QSize stored(int(cinfo.image_width), int(cinfo.image_height));
    ctx.target = box > 0 ? fitIntoBox(stored, box) : stored;
    if (box > 0) {
        // The DCT scale: the largest of 1/2, 1/4, 1/8 whose output is not
        // smaller than the thumbnail; linear scaling does the rest.
        const unsigned ratio = qMin(cinfo.image_width / unsigned(ctx.target.width()),
                                    cinfo.image_height / unsigned(ctx.target.height()));
        cinfo.scale_denom = ratio >= 8 ? 8 : ratio >= 4 ? 4 : ratio >= 2 ? 2 : 1;
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRX;
    // The first scans of a progressive file give every block coarsely, and
    // a reduced inverse DCT reads only some coefficients: a scaled thumbnail
    // stops at the scan that completes them. At full size the missing
    // precision would show, so that one reads everything.
    const bool firstScans = box > 0 && cinfo.progressive_mode && cinfo.scale_denom > 1;
    if (firstScans) {
        cinfo.buffered_image = TRUE;
        // Smoothing makes up the coefficients still missing and moves DC
        // too: it costs a 1/8 thumbnail some 7 dB against the whole picture.
        cinfo.do_block_smoothing = FALSE;
    }
    jpeg_start_decompress(&cinfo);
    if (firstScans) {
        consumeNeededScans(cinfo);
        jpeg_start_output(&cinfo, cinfo.input_scan_number);
    }

    // The first row is decoded before the picture is allocated: data that
    // ends at once (nothing stops an arithmetic-coded file from claiming
    // any size) then costs nothing.
    ctx.row.resize(size_t(cinfo.output_width) * 4);
    // Photoshop writes CMYK inverted and says so with its Adobe marker.
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
        const int y = int(cinfo.output_scanline);
        JSAMPROW row = cmyk || ctx.image.isNull() ? ctx.row.data() : ctx.image.scanLine(y);
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
            ERREXIT(&cinfo, JERR_INPUT_EOF);
        checkArithmeticData(&cinfo);
        if (ctx.image.isNull()) {
            ctx.image = QImage(int(cinfo.output_width), int(cinfo.output_height), QImage::Format_RGB32);
            if (ctx.image.isNull()) {
                ctx.refusal = QStringLiteral("out of memory");
                return false;
            }
            if (!cmyk)
                std::memcpy(ctx.image.scanLine(y), row, ctx.row.size());
        }
        if (cmyk) {
            auto *out = reinterpret_cast<QRgb *>(ctx.image.scanLine(y));
            for (JDIMENSION x = 0; x < cinfo.output_width; ++x) {
                const JOCTET *p = row + x * 4;
                int c = p[0], m = p[1], ye = p[2], k = p[3];
                if (!inverted) {
                    c = 255 - c;
                    m = 255 - m;
                    ye = 255 - ye;
                    k = 255 - k;
                }
                out[x] = qRgb(c * k / 255, m * k / 255, ye * k / 255);
            }
        }
    }
    // The rest of the file (trailing metadata, or scans the thumbnail does
    // not use) is not needed: no jpeg_finish_output, which would read on
    // to the next marker.
    jpeg_abort_decompress(&cinfo);
    return true;
}

} // namespace

QImage decodeJpeg(int fd, int box)
{
    // A progressive thumbnail at 1/8 needs only the DC scans, which our own
    // decoder reads; it leaves every other file untouched, to be read anew.
    if (std::optional<DcThumbnail> dc = decodeJpegDc(fd, box))
        return orient(scaleTo(std::move(dc->image), dc->size), dc->orientation);
    if (box > 0 && ::lseek(fd, 0, SEEK_SET) != 0)
        throw platform::Error(QStringLiteral("cannot read the file"));
    return decodeJpegWithLibjpeg(fd, box);
}

QImage decodeJpegWithLibjpeg(int fd, int box)
{
    auto ctx = std::make_unique<Context>();
    ctx->cinfo.err = jpeg_std_error(&ctx->errors.pub);
    ctx->errors.pub.error_exit = fail;
    ctx->errors.pub.emit_message = onMessage;
    ctx->source.fd = fd;
    ctx->source.pub.init_source = initSource;
    ctx->source.pub.fill_input_buffer = fillInput;
    ctx->source.pub.skip_input_data = skipInput;
    ctx->source.pub.resync_to_restart = jpeg_resync_to_restart;
    ctx->source.pub.term_source = termSource;
    ctx->progress.progress_monitor = onProgress;
    const qint64 size = fileSize(fd);
    const bool ok = run(*ctx, box, size);
    jpeg_destroy_decompress(&ctx->cinfo);
    if (!ok)
        throw platform::Error(ctx->refusal.isEmpty() ? QString::fromLocal8Bit(ctx->errors.message) : ctx->refusal);
    return orient(scaleTo(std::move(ctx->image), ctx->target), ctx->orientation);
}

} // namespace decoding
