#pragma once
// What tells a file's contents apart without reading them: where it lives
// (device, inode), its size, and its modification and change times. A
// change time cannot be set by a user, so a rewrite that puts the old
// modification time back still shows.
#include <QString>

#include <cstdint>
#include <optional>

namespace platform {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    // The change time lies before the clock read just before the stat (by
    // two seconds where the file system keeps whole seconds). Changes are
    // stamped at a coarse clock tick, so a file changed again within the
    // tick of its last change can keep its times: only a settled identity
    // tells for certain that any later change will show.
    bool settled = false;

    bool sameContents(const FileIdentity &o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modifiedNs == o.modifiedNs &&
               changedNs == o.changedNs;
    }
};

// Links are followed, as exists() does; empty when the file cannot be stat'ed.
std::optional<FileIdentity> fileIdentity(const QString &path);

} // namespace platform
