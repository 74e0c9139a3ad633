#include "file_identity.h"

#include "native_path.h"

#include <sys/stat.h>
#include <time.h>

namespace platform {

std::optional<FileIdentity> fileIdentity(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    // The clock the kernel stamps changes with, read before the stat: a
    // change after this reading is stamped at it or later.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    struct stat st{};
    if (::stat(nativeFromPath(path).c_str(), &st) != 0)
        return std::nullopt;
    const auto ns = [](const timespec &t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    FileIdentity id;
    id.device = std::uint64_t(st.st_dev);
    id.inode = std::uint64_t(st.st_ino);
    id.size = std::int64_t(st.st_size);
    id.modifiedNs = ns(st.st_mtim);
    id.changedNs = ns(st.st_ctim);
    // A file system that keeps whole seconds only (FAT keeps two) stamps
    // every change within them alike: its times must be older than that.
    const std::int64_t grain = st.st_ctim.tv_nsec == 0 ? 2'000'000'000 : 0;
    id.settled = id.changedNs + grain < ns(now);
    return id;
}

} // namespace platform
