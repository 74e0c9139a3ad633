#include "helper_pool.h"

#include "error.h"
#include "protocol.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace decoding {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

// How much CPU time a decode may take: a legitimate picture decodes at tens
// of MB per second even as a progressive JPEG on a slow core, and a 100-
// megapixel PNG that packs well in a few seconds, so 5 s plus 1 s for each
// 4 MB leaves a wide margin (a 150 MB picture gets 42 s) while a small file
// that spins is ended within seconds. CPU time, so that a busy machine does
// not end a sound decode; four times as long in wall time covers a helper
// that waits instead of spinning.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 10; // helpers built with sanitizers decode several times slower
#else
constexpr int kSlowdown = 1;
#endif
milliseconds deadlineFor(qint64 fileSize)
{
    return milliseconds((5000 + fileSize / (4 << 20) * 1000) * kSlowdown);
}
constexpr int kWallTimeFactor = 4;

milliseconds cpuTimeOf(clockid_t clock)
{
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0)
        return milliseconds(0);
    return duration_cast<milliseconds>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec));
}

// Once the load that asked is cancelled, a decode gets this much longer to
// finish before its helper is ended, unless a decode waits for that helper:
// nothing waits long for a decoder.
constexpr milliseconds kGraceAfterCancel{200};

QString helperPath()
{
    // Installed: <prefix>/bin/Fotra beside <prefix>/libexec/fotra/; the
    // build tree keeps it in its own folder.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        const QString installed =
            QFileInfo(QString::fromLocal8Bit(self)).absolutePath() + QStringLiteral("/../libexec/fotra/fotra-decoder");
        if (QFileInfo(installed).isExecutable())
            return installed;
    }
    return QStringLiteral(FOTRA_DECODER_BUILD_PATH);
}

void sendRequest(int socket, const protocol::Request &request, int fd)
{
    if (!protocol::send(socket, &request, sizeof request, fd))
        throw platform::Error(QStringLiteral("decoder helper gone"));
}

// The pixels of a reply: a memfd that must be sealed and hold exactly the
// picture, or a helper gone wrong could change or shrink it under us.
QImage pixelsFrom(int memfd, const protocol::Reply &reply)
{
    if (reply.width <= 0 || reply.height <= 0 || reply.width > 1 << 20 || reply.height > 1 << 20)
        throw platform::Error(QStringLiteral("bad reply"));
    const qint64 bytes = qint64(reply.width) * reply.height * 4;
    struct stat st{};
    const int seals = ::fcntl(memfd, F_GET_SEALS);
    constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (seals < 0 || (seals & kNeeded) != kNeeded || ::fstat(memfd, &st) != 0 || qint64(st.st_size) != bytes)
        throw platform::Error(QStringLiteral("bad reply"));
    void *map = ::mmap(nullptr, size_t(bytes), PROT_READ, MAP_SHARED, memfd, 0);
    if (map == MAP_FAILED)
        throw platform::Error(QStringLiteral("out of memory"));
    // A copy of our own: thousands of thumbnails must not each keep a mapping.
    QImage image = QImage(static_cast<const uchar *>(map), reply.width, reply.height, reply.width * 4,
                          QImage::Format_ARGB32_Premultiplied)
                       .copy();
    ::munmap(map, size_t(bytes));
    if (image.isNull())
        throw platform::Error(QStringLiteral("out of memory"));
    return image;
}

} // namespace

HelperPool &HelperPool::instance()
{
    // Never destroyed: loading threads may still ask it while the program
    // ends. The helpers end when their sockets close with the process.
    static HelperPool *pool = new HelperPool;
    return *pool;
}

int HelperPool::thumbnailHelperCount() { return qMax(1, QThread::idealThreadCount()); }

HelperPool::HelperPool() : FHelpers(size_t(thumbnailHelperCount()) + 1) {}

std::vector<qint64> HelperPool::processIds(bool busyOnly)
{
    std::lock_guard lock(FMutex);
    std::vector<qint64> ids;
    for (const Helper &h : FHelpers)
        if (h.pid > 0 && (h.busy || !busyOnly))
            ids.push_back(h.pid);
    return ids;
}

int HelperPool::acquire(bool whole, const std::atomic<bool> *cancelled)
{
    std::unique_lock lock(FMutex);
    const int last = int(FHelpers.size()) - 1;
    for (;;) {
        if (cancelled && cancelled->load())
            throw platform::Error(QStringLiteral("cancelled"));
        if (whole) {
            if (!FHelpers[size_t(last)].busy) {
                FHelpers[size_t(last)].busy = true;
                return last;
            }
        } else {
            for (int i = 0; i < last; ++i) {
                if (!FHelpers[size_t(i)].busy) {
                    FHelpers[size_t(i)].busy = true;
                    return i;
                }
            }
        }
        // Cancelling notifies nobody here; the waiting count tells busy
        // helpers of a cancelled decode to give up their slot at once.
        std::atomic<int> &waiting = whole ? FWaitingWhole : FWaitingThumbnail;
        ++waiting;
        FFree.wait_for(lock, milliseconds(20));
        --waiting;
    }
}

void HelperPool::release(int slot)
{
    {
        std::lock_guard lock(FMutex);
        FHelpers[size_t(slot)].busy = false;
    }
    FFree.notify_all();
}

void HelperPool::start(Helper &helper)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        throw platform::Error(QStringLiteral("cannot start a decoder helper"));
    // dup2 onto the fixed number clears close-on-exec, unless the socket
    // already has that number, where dup2 would do nothing.
    if (sv[1] == protocol::kSocketFd) {
        const int moved = ::fcntl(sv[1], F_DUPFD_CLOEXEC, protocol::kSocketFd + 1);
        ::close(sv[1]);
        sv[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], protocol::kSocketFd);
    const QByteArray path = QFile::encodeName(helperPath());
    const QByteArray parent = QByteArray::number(qint64(::getpid()));
    char *argv[] = {const_cast<char *>(path.constData()), const_cast<char *>(parent.constData()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        throw platform::Error(QStringLiteral("cannot start a decoder helper"));
    }
    // A helper started by a loading thread keeps that thread's lower priority.
    std::lock_guard lock(FMutex); // processIds() reads them
    helper.pid = pid;
    helper.socket = sv[0];
}

void HelperPool::end(Helper &helper)
{
    // Only the thread that holds the slot writes it, so it may read it unlocked.
    if (helper.pid > 0) {
        ::kill(helper.pid, SIGKILL);
        while (::waitpid(helper.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (helper.socket >= 0)
        ::close(helper.socket);
    std::lock_guard lock(FMutex);
    helper.pid = 0;
    helper.socket = -1;
}

QImage HelperPool::decode(int fd, int box, PictureFormat nameFormat, const std::atomic<bool> *cancelled)
{
    struct stat st{};
    const milliseconds fixed = FDeadline.load();
    const milliseconds deadline = fixed.count() > 0 ? fixed : deadlineFor(::fstat(fd, &st) == 0 ? st.st_size : 0);
    const int slot = acquire(box == 0, cancelled);
    // Only this thread touches the helper in its slot while it is busy.
    Helper &helper = FHelpers[size_t(slot)];
    try {
        QImage image = ask(helper, fd, box, nameFormat, cancelled, deadline);
        release(slot);
        return image;
    } catch (...) {
        release(slot);
        throw;
    }
}

QImage HelperPool::ask(Helper &helper, int fd, int box, PictureFormat nameFormat, const std::atomic<bool> *cancelled,
                       milliseconds deadline)
{
    const protocol::Request request{box, quint32(nameFormat)};
    if (cancelled && cancelled->load())
        throw platform::Error(QStringLiteral("cancelled")); // nothing is sent after a cancel
    if (helper.pid == 0)
        start(helper);
    try {
        sendRequest(helper.socket, request, fd);
    } catch (const platform::Error &) {
        // It went while idle (killed from outside): one fresh try.
        end(helper);
        start(helper);
        sendRequest(helper.socket, request, fd);
    }
    const auto fail = [&](const QString &why) {
        end(helper); // a helper that let us down is not asked again
        return platform::Error(why);
    };
    const auto started = Clock::now();
    clockid_t cpuClock{};
    const bool hasCpuClock = ::clock_getcpuclockid(helper.pid, &cpuClock) == 0;
    const milliseconds cpuAtStart = hasCpuClock ? cpuTimeOf(cpuClock) : milliseconds(0);
    std::optional<Clock::time_point> cancelSeen;
    for (;;) {
        pollfd p{helper.socket, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            throw fail(QStringLiteral("decoder helper gone"));
        const auto now = Clock::now();
        if ((hasCpuClock && cpuTimeOf(cpuClock) - cpuAtStart > deadline) || now - started > deadline * kWallTimeFactor)
            throw fail(QStringLiteral("decoding took too long"));
        if (cancelled && cancelled->load() && !cancelSeen)
            cancelSeen = now;
        const std::atomic<int> &waiting = box == 0 ? FWaitingWhole : FWaitingThumbnail;
        if (cancelSeen && (now - *cancelSeen > kGraceAfterCancel || waiting.load() > 0))
            throw fail(QStringLiteral("cancelled"));
    }
    protocol::Reply reply{};
    int memfd = -1;
    if (!protocol::receive(helper.socket, &reply, sizeof reply, memfd, MSG_DONTWAIT))
        throw fail(QStringLiteral("decoder helper gone")); // crashed, or killed by its memory limit
    if (!reply.ok) {
        if (memfd >= 0)
            ::close(memfd);
        reply.message[sizeof reply.message - 1] = 0;
        throw platform::Error(QString::fromUtf8(reply.message));
    }
    if (memfd < 0)
        throw fail(QStringLiteral("bad reply"));
    try {
        QImage image = pixelsFrom(memfd, reply);
        ::close(memfd);
        return image;
    } catch (...) {
        ::close(memfd);
        throw;
    }
}

} // namespace decoding
