// libFuzzer target of the DC decoder of progressive JPEG thumbnails alone:
// each input is written to a memfd and decoded for a box small enough that
// its seeds (small progressive files) take the 1/8 scale. Built by
// scripts/fuzz.sh with clang, AddressSanitizer and UBSan.
#include "error.h"
#include "jpeg_dc.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, data, size) != ssize_t(size) || ::lseek(fd, 0, SEEK_SET) != 0) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    // The last byte picks the box: 1 to 8 pixels.
    const int box = size ? 1 + data[size - 1] % 8 : 1;
    try {
        if (const std::optional<decoding::DcThumbnail> thumb = decoding::decodeJpegDc(fd, box)) {
            // One pixel per block: never more than the file's 65535 / 8 a side.
            if (thumb->image.isNull() || thumb->image.width() > 8192 || thumb->image.height() > 8192)
                __builtin_trap();
        }
    } catch (const platform::Error &) {
    } catch (const std::bad_alloc &) {
    }
    ::close(fd);
    return 0;
}
