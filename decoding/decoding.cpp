#include "decoding.h"

#include "helper_pool.h"
#include "native_path.h"
#include "protocol.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace decoding {
namespace {

thread_local const std::atomic<bool> *tCancelled = nullptr;

struct OpenError {
    int error;
};

// Opens by the path's own bytes, and tells its size. O_NONBLOCK keeps a FIFO
// from blocking; only regular files are read.
int openPicture(const QString &path, qint64 &size)
{
    const std::string native = platform::nativeFromPath(path);
    const int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw OpenError{errno};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        throw OpenError{err};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size = qint64(st.st_size);
    return fd;
}

} // namespace

std::vector<ThumbnailOutcome> decodeThumbnails(const QStringList &paths, int box)
{
    // Files share a request while they are small: a large file's decode
    // dwarfs the trip, and the others' thumbnails would wait for it.
    constexpr qint64 kSharedBytes = 256 << 10;
    std::vector<ThumbnailOutcome> outcomes(size_t(paths.size()));
    std::vector<HelperPool::ThumbnailFile> files;
    std::vector<qsizetype> indexes;
    qint64 bytes = 0;
    const auto closeAll = [&] {
        for (const HelperPool::ThumbnailFile &f : files)
            ::close(f.fd);
        files.clear();
        indexes.clear();
        bytes = 0;
    };
    const auto ask = [&] {
        if (files.empty())
            return;
        try {
            std::vector<HelperPool::ThumbnailResult> results =
                HelperPool::instance().decodeThumbnails(files, box, tCancelled);
            for (size_t k = 0; k < results.size(); ++k)
                outcomes[size_t(indexes[k])] = {std::move(results[k].image), std::move(results[k].error)};
        } catch (...) {
            closeAll();
            throw;
        }
        closeAll();
    };
    for (qsizetype i = 0; i < paths.size(); ++i) {
        qint64 size = 0;
        int fd = -1;
        try {
            fd = openPicture(paths[i], size);
        } catch (const OpenError &e) {
            outcomes[size_t(i)].error = QString::fromLocal8Bit(std::strerror(e.error));
            continue;
        }
        if (!files.empty() && (files.size() == size_t(protocol::kMaxBatch) || bytes + size > kSharedBytes)) {
            try {
                ask();
            } catch (...) {
                ::close(fd);
                throw;
            }
        }
        files.push_back({fd, size, formatFromName(paths[i])});
        indexes.push_back(i);
        bytes += size;
    }
    ask();
    return outcomes;
}

QImage decodeThumbnail(const QString &path, int box)
{
    ThumbnailOutcome outcome = std::move(decodeThumbnails({path}, box).front());
    if (outcome.image.isNull())
        throw platform::Error(outcome.error);
    return std::move(outcome.image);
}

QImage decodeWhole(const QString &path)
{
    const QString shown = platform::displayText(path);
    try {
        qint64 size = 0;
        const int fd = openPicture(path, size);
        try {
            QImage image = HelperPool::instance().decodeWhole(fd, size, formatFromName(path), tCancelled);
            ::close(fd);
            return image;
        } catch (...) {
            ::close(fd);
            throw;
        }
    } catch (const OpenError &e) {
        throw platform::Error(QStringLiteral("ファイル %1 は開けません。 %2 ").arg(shown, QString::fromLocal8Bit(std::strerror(e.error))));
    } catch (const platform::Error &) {
        throw platform::Error(QStringLiteral("ビットマップの読み込みに失敗しました (%1)。").arg(shown));
    }
}

int thumbnailHelperCount() { return HelperPool::thumbnailHelperCount(); }

CancelScope::CancelScope(const std::atomic<bool> &cancelled) : FPrevious(std::exchange(tCancelled, &cancelled)) {}

CancelScope::~CancelScope() { tCancelled = FPrevious; }

void setDeadlineForTesting(std::chrono::milliseconds deadline) { HelperPool::instance().setDeadline(deadline); }

std::vector<qint64> helperProcessIds(bool busyOnly) { return HelperPool::instance().processIds(busyOnly); }

} // namespace decoding
