/*
 * Public decoding entry points over HelperPool: paths are opened and screened here in the viewer,
 * and only the resulting descriptors reach the pool. A per-thread cancel flag and tenancy, set by
 * CancelScope, go with each thumbnail batch, while decodeWhole passes only the flag.
 * decodeThumbnails records per-file open failures in its outcomes and rethrows failures of the
 * pool itself, closing the descriptors on both paths. The remaining functions forward to the pool
 * or read the per-thread state.
 */
#include "decoding.h"

#include "helper_pool.h"
#include "native_path.h"
#include "protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace decoding {
namespace {

// Per-thread state: the flag stays null and the tenancy 0 while no CancelScope is active on this
// thread.
thread_local const std::atomic<bool> *tCancelled = nullptr;
thread_local quint64 tTenancy = 0;

// Carries the errno of the failed stat or open.
struct OpenError {
    int error;
};
// Opened, but not a picture a helper may be handed.
struct NotAPicture {};

// File systems whose files are the kernel's or a process's, not pictures:
// their "regular" files read memory, environments and settings.
bool isPseudoFileSystem(decltype(statfs::f_type) type)
{
    static constexpr decltype(statfs::f_type) kPseudo[] = {
        PROC_SUPER_MAGIC, SYSFS_MAGIC,      DEBUGFS_MAGIC,      TRACEFS_MAGIC,       SECURITYFS_MAGIC,
        CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,   DEVPTS_SUPER_MAGIC,  PSTOREFS_MAGIC,
        EFIVARFS_MAGIC,   SELINUX_MAGIC,    SMACK_MAGIC,        BINFMTFS_MAGIC,      NSFS_MAGIC,
        HUGETLBFS_MAGIC,  0x62656570 /* configfs */, 0x65735543 /* fusectl */,
    };
    // A linear search is enough for a table this short.
    return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

struct Opened {
    int fd;
    qint64 size;
    // st_blocks counts 512-byte units: a 10000-byte file with 8 blocks gives stored 4096.
    qint64 stored; // the bytes it really holds: a sparse file's holes are not
};

// Opens by the path's own bytes, links followed (a link to a picture
// elsewhere is normal), and lets through only what a helper may be handed.
// A FIFO, a socket or a device is refused before it is opened: opening one
// can block or act.
Opened openPicture(const QString &path)
{
    const std::string native = platform::nativeFromPath(path);
    struct stat seen{};
    // stat follows links and checks the type before anything is opened.
    if (::stat(native.c_str(), &seen) != 0)
        throw OpenError{errno};
    if (!S_ISREG(seen.st_mode))
        throw OpenError{S_ISDIR(seen.st_mode) ? EISDIR : EINVAL};
    // Opened non-blocking and without taking a controlling terminal, in case the path now names
    // something else. Non-blocking is cleared below once the file is known to be regular.
    const int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw OpenError{errno};
    struct stat st{};
    struct statfs fs{};
    char head[8] = {};
    ssize_t got = 0;
    // The same file as looked at (not swapped for another since), holding
    // something, on a real file system, and starting as a picture does.
    const bool picture = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == seen.st_dev &&
                         st.st_ino == seen.st_ino && st.st_size > 0 && ::fstatfs(fd, &fs) == 0 &&
                         !isPseudoFileSystem(fs.f_type) &&
                         ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 &&
                         (got = ::pread(fd, head, sizeof head, 0)) > 0 &&
                         formatFromContent(QByteArray::fromRawData(head, got)) != PictureFormat::None;
    if (!picture) {
        ::close(fd);
        throw NotAPicture{};
    }
    // stored is capped at the size, because block counts round up.
    return {fd, qint64(st.st_size), std::min(qint64(st.st_size), qint64(st.st_blocks) * 512)};
}

} // namespace

std::vector<ThumbnailOutcome> decodeThumbnails(const QStringList &paths, int box)
{
    // One outcome per path, in order. files and indexes run in parallel, so indexes[k] is the path
    // index of files[k].
    std::vector<ThumbnailOutcome> outcomes(size_t(paths.size()));
    std::vector<HelperPool::ThumbnailFile> files;
    std::vector<size_t> indexes;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        try {
            const Opened opened = openPicture(paths[i]);
            files.push_back({opened.fd, opened.size, opened.stored, formatFromName(paths[i])});
            indexes.push_back(size_t(i));
        } catch (const OpenError &e) {
            outcomes[size_t(i)].error = QString::fromLocal8Bit(std::strerror(e.error));
        } catch (const NotAPicture &) {
            outcomes[size_t(i)].error = QStringLiteral("not a picture this program reads");
        }
    }
    // Closes every opened descriptor; it runs on success and before any exception is rethrown.
    const auto closeAll = [&] {
        for (const HelperPool::ThumbnailFile &f : files)
            ::close(f.fd);
    };
    try {
        std::vector<HelperPool::ThumbnailResult> results =
            HelperPool::instance().decodeThumbnails(files, box, tCancelled, tTenancy);
        // Each result is placed by position back at the path it came from.
        for (size_t k = 0; k < results.size(); ++k)
            outcomes[indexes[k]] = {std::move(results[k].image), std::move(results[k].error)};
    } catch (...) {
        closeAll();
        throw;
    }
    closeAll();
    return outcomes;
}

QImage decodeThumbnail(const QString &path, int box)
{
    // The single outcome's error text becomes the thrown message when no image came back.
    ThumbnailOutcome outcome = std::move(decodeThumbnails({path}, box).front());
    if (outcome.image.isNull())
        throw platform::Error(outcome.error);
    return std::move(outcome.image);
}

QImage decodeWhole(const QString &path)
{
    const QString shown = platform::displayText(path);
    try {
        const Opened opened = openPicture(path);
        try {
            // The block-based stored size is passed, not the length.
            QImage image = HelperPool::instance().decodeWhole(opened.fd, opened.stored, formatFromName(path), tCancelled);
            ::close(opened.fd);
            return image;
        } catch (...) {
            ::close(opened.fd);
            throw;
        }
    } catch (const OpenError &e) {
        // An open failure's message includes the display text and the system error text. A pool
        // platform::Error gets the same generic message as a file that is not a picture, after the
        // inner catch has closed the descriptor.
        throw platform::Error(QStringLiteral("ファイル %1 は開けません。 %2 ").arg(shown, QString::fromLocal8Bit(std::strerror(e.error))));
    } catch (const NotAPicture &) {
        throw platform::Error(QStringLiteral("ビットマップの読み込みに失敗しました (%1)。").arg(shown));
    } catch (const platform::Error &) {
        throw platform::Error(QStringLiteral("ビットマップの読み込みに失敗しました (%1)。").arg(shown));
    }
}

int thumbnailHelperCount() { return HelperPool::thumbnailHelperCount(); }

// Process-wide and atomic; the first value is 1, so 0 stays the tenancy outside any scope.
quint64 newTenancy()
{
    static std::atomic<quint64> last{0};
    return ++last;
}

void endTenancy(quint64 tenancy) { HelperPool::instance().endTenancy(tenancy); }

// Saves the thread's previous flag and tenancy so scopes nest; the destructor restores them, on
// the same thread.
CancelScope::CancelScope(const std::atomic<bool> &cancelled, quint64 tenancy)
    : FPrevious(std::exchange(tCancelled, &cancelled)), FPreviousTenancy(std::exchange(tTenancy, tenancy))
{
}

CancelScope::~CancelScope()
{
    tCancelled = FPrevious;
    tTenancy = FPreviousTenancy;
}

void setDeadlineForTesting(std::chrono::milliseconds deadline) { HelperPool::instance().setDeadline(deadline); }

std::vector<qint64> helperProcessIds(bool busyOnly) { return HelperPool::instance().processIds(busyOnly); }

std::vector<qint64> helperProcessIdsOf(quint64 tenancy) { return HelperPool::instance().processIdsOf(tenancy); }

qint64 filesHandedOver() { return HelperPool::instance().filesHandedOver(); }

// The calling thread's tenancy, 0 outside any CancelScope.
quint64 currentTenancy() { return tTenancy; }

qint64 templateProcessId() { return HelperPool::instance().templateProcessId(); }

qint64 endedHelperPeakKb() { return HelperPool::instance().endedHelperPeakKb(); }

} // namespace decoding
