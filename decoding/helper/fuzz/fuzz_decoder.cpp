// libFuzzer target of the codecs the helper runs: each input is written to a
// memfd and decoded as a thumbnail, then whole, the way a helper does it.
// Built by scripts/fuzz.sh with clang, AddressSanitizer and UBSan.
#include "codec.h"
#include "error.h"

#include <QGuiApplication>

#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void decode(int fd, int box, decoding::PictureFormat format)
{
    try {
        const QImage image = decoding::decodeFile(fd, box, format);
        if (box > 0 && (image.width() > box || image.height() > box))
            __builtin_trap(); // a thumbnail larger than its box
    } catch (const platform::Error &) {
    } catch (const std::bad_alloc &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        decoding::preloadCodecs();
        return true;
    }();
    (void)ready;
    const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, data, size) != ssize_t(size)) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    // The last byte picks the name's format, the fallback for content
    // that shows none.
    const auto nameFormat = decoding::PictureFormat(size ? data[size - 1] % 5 : 0);
    decode(fd, 100, nameFormat);
    // Whole pictures only while they are small: the thumbnail path already
    // meets every header, and whole decodes of large claims only cost time.
    if (size < 4096)
        decode(fd, 0, nameFormat);
    ::close(fd);
    return 0;
}
