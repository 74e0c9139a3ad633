// PNG through libpng directly: text and other metadata chunks are skipped
// without being inflated, and a file cut off anywhere in its pixels is an
// error rather than a picture with a blank rest.
#include "codec.h"

#include "error.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <unistd.h>
#include <memory>
#include <vector>

#include <png.h>

namespace decoding {
namespace {

// Deflate packs at most 1032 bytes into one, so even a 1-bit picture needs
// a byte per 8256 pixels; a file far smaller than its header's claim is
// forged or cut off.
constexpr qint64 kPixelsPerByteAtMost = 10'000;

struct Context {
    png_structp png = nullptr;
    png_infop info = nullptr;
    int fd = -1;
    QImage image;
    std::vector<png_bytep> rows;
    char message[256] = {};
    QString refusal;
};

void onError(png_structp png, png_const_charp message)
{
    auto *ctx = static_cast<Context *>(png_get_error_ptr(png));
    std::snprintf(ctx->message, sizeof ctx->message, "%s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void onRead(png_structp png, png_bytep data, size_t length)
{
    auto *ctx = static_cast<Context *>(png_get_io_ptr(png));
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(ctx->fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            png_error(png, "picture data cut off");
        done += size_t(n);
    }
}

// Chunks a thumbnail does not need; libpng then skips them unread. tRNS
// stays: it carries transparency.
const png_byte kSkipped[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";

bool run(Context &ctx, qint64 size)
{
    png_structp png = ctx.png;
    png_infop info = ctx.info;
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_read_fn(png, &ctx, onRead);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, int(sizeof kSkipped / 5));
    png_set_chunk_cache_max(png, 128);
    png_set_chunk_malloc_max(png, 8 << 20);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const qint64 pixels = qint64(width) * height;
    if (pixels > kMaxPicturePixels) {
        ctx.refusal = QStringLiteral("picture too large");
        return false;
    }
    if (size < pixels / kPixelsPerByteAtMost) {
        ctx.refusal = QStringLiteral("picture data missing");
        return false;
    }
    const int colorType = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0 && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    if (depth == 16)
        png_set_scale_16(png);
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0)
        png_set_gray_to_rgb(png);
    png_set_bgr(png); // QImage's 32-bit pixels are B, G, R, A in memory
    if (!alpha)
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 4) {
        ctx.refusal = QStringLiteral("unsupported PNG");
        return false;
    }
    ctx.image = QImage(int(width), int(height), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (ctx.image.isNull()) {
        ctx.refusal = QStringLiteral("out of memory");
        return false;
    }
    if (passes > 1) {
        ctx.rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y)
            ctx.rows[y] = ctx.image.scanLine(int(y));
        png_read_image(png, ctx.rows.data());
    } else {
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, ctx.image.scanLine(int(y)), nullptr);
    }
    // What follows the pixels is metadata only; it is not read.
    return true;
}

} // namespace

QImage decodePng(int fd, int box)
{
    const qint64 size = fileSize(fd);
    auto ctx = std::make_unique<Context>();
    ctx->fd = fd;
    ctx->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx.get(), onError, onWarning);
    if (!ctx->png)
        throw platform::Error(QStringLiteral("out of memory"));
    ctx->info = png_create_info_struct(ctx->png);
    const bool ok = ctx->info && run(*ctx, size);
    png_destroy_read_struct(&ctx->png, &ctx->info, nullptr);
    if (!ok)
        throw platform::Error(ctx->refusal.isEmpty() ? QString::fromLocal8Bit(ctx->message) : ctx->refusal);
    return fitImage(std::move(ctx->image), box);
}

} // namespace decoding
