#include "helper_pool.h"

#include "answer_check.h"
#include "error.h"
#include "protocol.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FOTRA_SANITIZED 1
#endif

namespace decoding {
namespace {

// The view's category: what it swallows by design, and this.
Q_LOGGING_CATEGORY(lcHelpers, "fotra.thumbnails", QtWarningMsg)
Q_LOGGING_CATEGORY(lcDecoding, "fotra.decoding")

using namespace std::chrono;
using Clock = steady_clock;

// How much CPU time a decode may take: a legitimate picture decodes at tens
// of MB per second even as a progressive JPEG on a slow core, and a 100-
// megapixel PNG that packs well in a few seconds, so 5 s plus 1 s for each
// 4 MB leaves a wide margin (a 150 MB picture gets 42 s) while a small file
// that spins is ended within seconds. The bytes are those the file stores:
// a sparse file of a terabyte, a header and a hole, gets a small file's
// time. Capped, so that no file holds a helper for long: a thumbnail reads
// little of even the largest picture. CPU time, so that a busy machine does
// not end a sound decode; four times as long in wall time covers a helper
// that waits instead of spinning.
#ifdef FOTRA_SANITIZED
constexpr int kSlowdown = 10; // helpers built with sanitizers decode several times slower
#else
constexpr int kSlowdown = 1;
#endif
milliseconds deadlineFor(qint64 storedBytes, bool whole)
{
    const qint64 capMs = whole ? 120'000 : 30'000;
    return milliseconds(std::min(capMs, 5000 + storedBytes / (4 << 20) * 1000) * kSlowdown);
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

// The buffer for a picture of `bytes`, made here at exactly that size and
// sealed so that neither side can grow or shrink it; the helper only writes
// into it. -1 when the memory is not there.
int makeBuffer(qint64 bytes)
{
    const int memfd = ::memfd_create("fotra-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0)
        return -1;
    if (::ftruncate(memfd, off_t(bytes)) != 0 ||
        ::fcntl(memfd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        ::close(memfd);
        return -1;
    }
    return memfd;
}

// The helper's first word names the process that decodes: the helper
// itself, or the child it started inside namespaces of its own, which the
// kernel made our child too. Returns it; 0 when the helper said nothing
// sound (it is still to be ended), -1 when it named no child of ours (it
// has already been reaped).
// A Hello within 10 s, sound (no descriptor, this version), and with it the
// sender as the kernel names it where the socket asks for credentials.
std::optional<std::pair<protocol::Hello, qint32>> helloFrom(int socket)
{
    pollfd p{socket, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&p, 1, 10000);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return std::nullopt;
    protocol::Hello hello{};
    protocol::Received r = protocol::receive(socket, &hello, sizeof hello, MSG_DONTWAIT);
    r.closeAll();
    if (r.truncated || r.bytes != sizeof hello || r.fdCount != 0 || hello.version != protocol::kVersion)
        return std::nullopt;
    return std::pair{hello, r.senderPid};
}

pid_t decoderOf(int socket, pid_t spawned)
{
    const auto said = helloFrom(socket);
    if (!said)
        return 0;
    const protocol::Hello hello = said->first;
    if (hello.pid == spawned)
        return spawned;
    // The one we started has nothing more to do once it has said this.
    while (::waitpid(spawned, nullptr, 0) < 0 && errno == EINTR) {
    }
    siginfo_t info{};
    if (hello.pid <= 0 || ::waitid(P_PID, id_t(hello.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return -1; // not a child of ours: never signalled nor waited for
    return hello.pid;
}

// A forked helper's first word: its process as we see it, which the kernel
// attaches (the socket asks for credentials) and which must be a child of
// the template. 0 when it said nothing sound in time.
pid_t helloOf(int socket, pid_t templatePid)
{
    const auto said = helloFrom(socket);
    const qint32 sender = said ? said->second : 0;
    if (sender <= 0)
        return 0;
    // Its parent, read where the kernel keeps it: field 4 of its stat.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(sender));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 && fields[1].toLongLong() == templatePid ? pid_t(sender) : 0;
}

QByteArray userNamespaceOf(const QByteArray &pid)
{
    char link[64] = {};
    const ssize_t n = ::readlink(("/proc/" + pid + "/ns/user").constData(), link, sizeof link - 1);
    return n > 0 ? QByteArray(link, n) : QByteArray();
}

// Some systems refuse unprivileged user namespaces: their helpers run under
// the filter alone, with the file system in view.
void sayOnceIfWithoutNamespaces(pid_t decoder)
{
    static std::atomic<bool> said{false};
    const QByteArray own = userNamespaceOf("self");
    if (!own.isEmpty() && own == userNamespaceOf(QByteArray::number(decoder)) && !said.exchange(true))
        qCWarning(lcHelpers) << "decoder helpers run without namespaces of their own (refused here), under the filter alone";
}

// True when nothing waits to be read on `socket`, nor has it been closed.
bool quiet(int socket)
{
    pollfd p{socket, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

struct Descriptor {
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    const int fd;
};

} // namespace

HelperPool &HelperPool::instance()
{
    // Never destroyed: loading threads may still ask it while the program
    // ends. The helpers end when their sockets close with the process.
    static HelperPool *pool = new HelperPool;
    return *pool;
}

// One more than the cores: between two files a helper waits for its loading
// thread (the copy out, the cache, the next request), and the extra one keeps
// every core decoding meanwhile.
int HelperPool::thumbnailHelperCount() { return qMax(1, QThread::idealThreadCount()) + 1; }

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

std::vector<qint64> HelperPool::processIdsOf(quint64 tenancy)
{
    std::lock_guard lock(FMutex);
    std::vector<qint64> ids;
    for (size_t i = 0; i + 1 < FHelpers.size(); ++i)
        if (FHelpers[i].pid > 0 && FHelpers[i].tenancy == tenancy)
            ids.push_back(FHelpers[i].pid);
    return ids;
}

int HelperPool::acquire(bool whole, const std::atomic<bool> *cancelled, quint64 tenancy)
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
            // One that already serves this tenancy, then one that has served
            // none, then any (its helper is replaced).
            int chosen = -1, rank = 3;
            for (int i = 0; i < last; ++i) {
                const Helper &h = FHelpers[size_t(i)];
                if (h.busy)
                    continue;
                const int r = h.pid != 0 && h.tenancy == tenancy ? 0 : h.pid != 0 && h.tenancy == kFresh ? 1 : 2;
                if (r < rank)
                    chosen = i, rank = r;
            }
            if (chosen >= 0) {
                FHelpers[size_t(chosen)].busy = true;
                return chosen;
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
    Helper &helper = FHelpers[size_t(slot)];
    // Its tenancy ended while it decoded, or it has seen its share of files.
    if (helper.pid != 0 && (helper.retire || helper.files >= kFilesPerHelper))
        end(helper);
    {
        std::lock_guard lock(FMutex);
        helper.busy = false;
    }
    FFree.notify_all();
}

void HelperPool::endTenancy(quint64 tenancy)
{
    const int last = int(FHelpers.size()) - 1;
    for (int i = 0; i < last; ++i) {
        {
            std::lock_guard lock(FMutex);
            Helper &h = FHelpers[size_t(i)];
            if (h.pid == 0 || h.tenancy != tenancy)
                continue;
            if (h.busy) {
                h.retire = true; // ended by whoever holds it, on release
                continue;
            }
            h.busy = true;
        }
        // The slot is ours now: a fresh helper takes it over.
        Helper &h = FHelpers[size_t(i)];
        end(h);
        try {
            start(h);
        } catch (const platform::Error &) {
            // started again when next needed
        }
        release(i);
    }
}

void HelperPool::startTemplate()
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
    // The helper gets its socket and nothing else of ours: standard streams
    // on /dev/null (a hostile decoder has no channel to us but the checked
    // protocol), every other descriptor closed whether close-on-exec or not,
    // and an empty environment.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
#ifdef FOTRA_SANITIZED
    // Sanitized builds keep stderr for the sanitizers' reports.
#else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#endif
    posix_spawn_file_actions_adddup2(&actions, sv[1], protocol::kSocketFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, protocol::kSocketFd + 1);
    const QByteArray path = QFile::encodeName(helperPath());
    const QByteArray parent = QByteArray::number(qint64(::getpid()));
    std::vector<char *> argv{const_cast<char *>(path.constData()), const_cast<char *>(parent.constData())};
    static const bool testing = qEnvironmentVariableIntValue("FOTRA_DECODER_TESTING") == 1;
    if (testing)
        argv.push_back(const_cast<char *>(protocol::kTestingFlag));
    argv.push_back(nullptr);
    std::vector<char *> env;
#ifdef FOTRA_SANITIZED
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (char *value = ::getenv(name))
            env.push_back(value - std::strlen(name) - 1); // getenv points past "NAME="
#endif
    env.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.constData(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    const pid_t decoder = rc == 0 ? decoderOf(sv[0], pid) : 0;
    if (decoder <= 0) {
        if (rc == 0 && decoder == 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        ::close(sv[0]);
        throw platform::Error(QStringLiteral("cannot start a decoder helper"));
    }
    sayOnceIfWithoutNamespaces(decoder);
    // Helpers forked from a template started by a loading thread keep that
    // thread's lower priority.
    FTemplate = {decoder, sv[0]};
}

void HelperPool::endTemplate()
{
    // Inside namespaces its helpers end with it; under the filter alone
    // each ends once its own socket closes.
    if (FTemplate.pid > 0) {
        ::kill(FTemplate.pid, SIGKILL);
        while (::waitpid(FTemplate.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (FTemplate.socket >= 0)
        ::close(FTemplate.socket);
    FTemplate = {};
}

void HelperPool::start(Helper &helper)
{
    // Helpers are forked one at a time; a template that fails is replaced once.
    std::lock_guard templateLock(FTemplateMutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (FTemplate.pid <= 0)
            startTemplate();
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            break;
        const int on = 1, off = 0;
        ::setsockopt(sv[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        const protocol::Fork fork{protocol::kVersion};
        const bool sent = protocol::send(FTemplate.socket, &fork, sizeof fork, &sv[1], 1);
        ::close(sv[1]);
        const pid_t pid = sent ? helloOf(sv[0], FTemplate.pid) : 0;
        const int pidfd = pid > 0 ? int(::syscall(SYS_pidfd_open, pid, 0)) : -1;
        if (pidfd < 0) {
            ::close(sv[0]);
            endTemplate();
            continue;
        }
        ::setsockopt(sv[0], SOL_SOCKET, SO_PASSCRED, &off, sizeof off);
        std::lock_guard lock(FMutex); // processIds() and endTenancy() read them
        helper.pid = pid;
        helper.pidfd = pidfd;
        helper.socket = sv[0];
        return;
    }
    throw platform::Error(QStringLiteral("cannot start a decoder helper"));
}

void HelperPool::end(Helper &helper)
{
    // Only the thread that holds the slot writes it, so it may read it
    // unlocked. A helper is the template's child: ended by its pidfd, which
    // names it however soon its process id is used again.
    if (helper.pidfd >= 0) {
        recordPeak(helper.pid);
        ::syscall(SYS_pidfd_send_signal, helper.pidfd, SIGKILL, nullptr, 0); // glibc 2.36 declares it for C only
        pollfd p{helper.pidfd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(helper.pidfd);
    }
    if (helper.socket >= 0)
        ::close(helper.socket);
    dropBuffer(helper);
    std::lock_guard lock(FMutex);
    helper.pid = 0;
    helper.pidfd = -1;
    helper.socket = -1;
    helper.tenancy = kFresh;
    helper.files = 0;
    helper.retire = false;
}

void HelperPool::recordPeak(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) {
            const qint64 kb = line.mid(6).trimmed().split(' ').value(0).toLongLong();
            qint64 seen = FEndedPeakKb.load();
            while (kb > seen && !FEndedPeakKb.compare_exchange_weak(seen, kb)) {
            }
        }
}

pid_t HelperPool::templateProcessId()
{
    std::lock_guard lock(FTemplateMutex);
    return FTemplate.pid;
}

void HelperPool::dropBuffer(Helper &helper)
{
    if (helper.buffer >= 0)
        ::close(helper.buffer);
    helper.buffer = -1;
    helper.bufferBytes = 0;
}

QImage HelperPool::decodeWhole(int fd, qint64 storedBytes, PictureFormat nameFormat, const std::atomic<bool> *cancelled)
{
    const milliseconds fixed = FDeadline.load();
    const milliseconds deadline = fixed.count() > 0 ? fixed : deadlineFor(storedBytes, true);
    const int slot = acquire(true, cancelled);
    // Only this thread touches the helper in its slot while it is busy.
    Helper &helper = FHelpers[size_t(slot)];
    // One picture each: the next copy gets a helper that has seen nothing.
    const auto releaseEnded = [&] {
        helper.retire = true;
        release(slot);
    };
    try {
        QImage image = askWhole(helper, fd, nameFormat, cancelled, deadline);
        releaseEnded();
        return image;
    } catch (...) {
        releaseEnded();
        throw;
    }
}

std::vector<HelperPool::ThumbnailResult> HelperPool::decodeThumbnails(const std::vector<ThumbnailFile> &files, int box,
                                                                      const std::atomic<bool> *cancelled,
                                                                      quint64 tenancy)
{
    // Files share a request while they are small: a large file's decode
    // dwarfs the trip, and the others' thumbnails would wait for it.
    constexpr qint64 kSharedBytes = 256 << 10;
    std::vector<ThumbnailResult> results(files.size());
    if (box <= 0) {
        for (ThumbnailResult &r : results)
            r.error = QStringLiteral("cannot decode");
        return results;
    }
    size_t first = 0;
    qint64 bytes = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        const qint64 size = files[k].size;
        if (k > first && (k - first == size_t(protocol::kMaxBatch) || bytes + size > kSharedBytes)) {
            askGroup(files, first, k - first, box, cancelled, tenancy, results);
            first = k;
            bytes = 0;
        }
        bytes += size;
    }
    if (first < files.size())
        askGroup(files, first, files.size() - first, box, cancelled, tenancy, results);
    return results;
}

void HelperPool::askGroup(const std::vector<ThumbnailFile> &files, size_t first, size_t count, int box,
                          const std::atomic<bool> *cancelled, quint64 tenancy, std::vector<ThumbnailResult> &results)
{
    // The time of all their bytes as of one file: several files go together
    // only while small, and a file that spins holds its request no longer
    // than it would alone.
    const milliseconds fixed = FDeadline.load();
    qint64 bytes = 0;
    for (size_t k = first; k < first + count; ++k)
        bytes += files[k].stored;
    const milliseconds deadline = fixed.count() > 0 ? fixed : deadlineFor(bytes, false);
    const int slot = acquire(false, cancelled, tenancy);
    Helper &helper = FHelpers[size_t(slot)];
    try {
        prepare(helper, cancelled, tenancy, int(count));
        std::vector<ThumbnailResult> got =
            askThumbnails(helper, &files[first], int(count), box, cancelled, tenancy, deadline);
        release(slot);
        for (size_t k = 0; k < count; ++k)
            results[first + k] = std::move(got[k]);
        return;
    } catch (const platform::Error &e) {
        release(slot);
        if (cancelled && cancelled->load())
            throw;
        if (count == 1) {
            results[first].error = e.message();
            return;
        }
        qCInfo(lcDecoding) << "a batch of thumbnails failed:" << e.message() << "- each file again alone";
    }
    // The request failed as a whole (a helper that let us down is ended):
    // each file alone, so that only the one to blame fails.
    for (size_t k = first; k < first + count; ++k)
        askGroup(files, k, 1, box, cancelled, tenancy, results);
}

void HelperPool::prepare(Helper &helper, const std::atomic<bool> *cancelled, quint64 tenancy, int files)
{
    // An idle helper has nothing to say: one that does answered twice, or
    // went (killed from outside). One that served another folder, or has
    // seen its share of files, is not handed more. A fresh one takes over.
    if (helper.pid != 0 && (!quiet(helper.socket) || (helper.tenancy != tenancy && helper.tenancy != kFresh) ||
                            helper.files + files > kFilesPerHelper))
        end(helper);
    if (cancelled && cancelled->load())
        throw platform::Error(QStringLiteral("cancelled")); // nothing is sent after a cancel
    if (helper.pid == 0)
        start(helper);
}

platform::Error HelperPool::fail(Helper &helper, const QString &why)
{
    end(helper); // a helper that let us down is not asked again
    return platform::Error(why);
}

void HelperPool::sendOrRestart(Helper &helper, const std::function<bool()> &send)
{
    if (!send()) {
        // It went since the look before: one fresh try.
        end(helper);
        start(helper);
        if (!send())
            throw fail(helper, QStringLiteral("decoder helper gone"));
    }
}

HelperPool::Wait::Wait(HelperPool &pool, Helper &helper, bool whole, const std::atomic<bool> *cancelled,
                       milliseconds deadline)
    : FPool(pool), FHelper(helper), FWhole(whole), FCancelled(cancelled), FDeadline(deadline), FStarted(Clock::now()),
      FHasCpuClock(::clock_getcpuclockid(helper.pid, &FCpuClock) == 0),
      FCpuAtStart(FHasCpuClock ? cpuTimeOf(FCpuClock) : milliseconds(0))
{
}

void HelperPool::Wait::forAnswer()
{
    for (;;) {
        pollfd p{FHelper.socket, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready > 0)
            return;
        if (ready < 0 && errno != EINTR)
            throw FPool.fail(FHelper, QStringLiteral("decoder helper gone"));
        const auto now = Clock::now();
        if ((FHasCpuClock && cpuTimeOf(FCpuClock) - FCpuAtStart > FDeadline) || now - FStarted > FDeadline * kWallTimeFactor)
            throw FPool.fail(FHelper, QStringLiteral("decoding took too long"));
        if (FCancelled && FCancelled->load() && !FCancelSeen)
            FCancelSeen = now;
        // No grace when another decode waits for a helper of this kind.
        const std::atomic<int> &waiting = FWhole ? FPool.FWaitingWhole : FPool.FWaitingThumbnail;
        if (FCancelSeen && (now - *FCancelSeen > kGraceAfterCancel || waiting.load() > 0))
            throw FPool.fail(FHelper, QStringLiteral("cancelled"));
    }
}

// A broken rule ends the helper; its failure is the request's.
platform::Error HelperPool::violated(Helper &helper, const Violation &v)
{
    if (std::strcmp(v.what, "gone") == 0)
        return fail(helper, QStringLiteral("decoder helper gone")); // crashed, or killed by its memory limit
    qCWarning(lcDecoding) << "decoder helper" << helper.pid << "broke the protocol:" << v.what;
    return fail(helper, QStringLiteral("decoder helper broke the protocol"));
}

std::vector<HelperPool::ThumbnailResult> HelperPool::askThumbnails(Helper &helper, const ThumbnailFile *files,
                                                                   int count, int box,
                                                                   const std::atomic<bool> *cancelled,
                                                                   quint64 tenancy, milliseconds deadline)
{
    const quint32 number = ++FNumber;
    // The thumbnails come back in the helper's thumbnail buffer, made once
    // the box is known and again only for a larger box or a fresh helper.
    const qint64 bufferBytes = protocol::thumbnailBufferBytes(box);
    sendOrRestart(helper, [&] {
        int newBuffer = -1;
        if (helper.bufferBytes < bufferBytes) {
            dropBuffer(helper);
            newBuffer = makeBuffer(bufferBytes);
            if (newBuffer < 0)
                throw platform::Error(QStringLiteral("out of memory"));
            helper.buffer = newBuffer;
            helper.bufferBytes = bufferBytes;
        }
        protocol::Request request{protocol::kVersion, number, box, quint32(count), {},
                                  newBuffer >= 0 ? quint64(bufferBytes) : 0};
        int fds[protocol::kMaxBatch + 1];
        for (int k = 0; k < count; ++k) {
            request.nameFormats[k] = quint32(files[k].nameFormat);
            fds[k] = files[k].fd;
        }
        if (newBuffer >= 0)
            fds[count] = newBuffer;
        return protocol::send(helper.socket, &request, sizeof request, fds, count + (newBuffer >= 0 ? 1 : 0));
    });
    // Marked once sent: a helper restarted on the way is this tenancy's too.
    {
        std::lock_guard lock(FMutex);
        helper.tenancy = tenancy;
        helper.files += count;
    }
    FHandedOver += count;
    Wait wait(*this, helper, false, cancelled, deadline);
    try {
        wait.forAnswer();
        const std::vector<protocol::Answer> answers = readAnswers(helper.socket, number, count);
        std::vector<ThumbnailResult> results(static_cast<size_t>(count));
        try {
            for (int k = 0; k < count; ++k) {
                const protocol::Answer &answer = answers[size_t(k)];
                if (answer.kind == protocol::AnswerKind::Refused)
                    results[size_t(k)].error = refusalText(answer);
                else if (answer.kind != protocol::AnswerKind::Done)
                    throw Violation{"answer out of turn"};
                else
                    results[size_t(k)].image =
                        takePixels(helper.buffer, checkedSize(answer, box), k * protocol::slotBytes(box));
            }
            clearBuffer(helper.buffer);
        } catch (const platform::Error &) {
            dropBuffer(helper); // it may still hold these pixels
            throw;
        }
        return results;
    } catch (const Violation &v) {
        throw violated(helper, v);
    }
}

QImage HelperPool::askWhole(Helper &helper, int fd, PictureFormat nameFormat, const std::atomic<bool> *cancelled,
                            milliseconds deadline)
{
    const quint32 number = ++FNumber;
    prepare(helper, cancelled, kFresh, 1);
    sendOrRestart(helper, [&] {
        const protocol::Request request{protocol::kVersion, number, 0, 1, {quint32(nameFormat)}, 0};
        return protocol::send(helper.socket, &request, sizeof request, &fd, 1);
    });
    ++FHandedOver;
    Wait wait(*this, helper, true, cancelled, deadline);
    try {
        wait.forAnswer();
        protocol::Answer answer = readAnswer(helper.socket, number);
        if (answer.kind == protocol::AnswerKind::Refused)
            throw platform::Error(refusalText(answer));
        if (answer.kind != protocol::AnswerKind::Size)
            throw Violation{"answer out of turn"};
        const QSize size = checkedSize(answer, 0);
        const Descriptor buffer(makeBuffer(qint64(size.width()) * size.height() * 4));
        if (buffer.fd < 0)
            throw fail(helper, QStringLiteral("out of memory")); // it waits for a buffer that does not come
        const protocol::Buffer message{protocol::kVersion, number, quint64(size.width()) * quint64(size.height()) * 4};
        if (!protocol::send(helper.socket, &message, sizeof message, &buffer.fd, 1))
            throw fail(helper, QStringLiteral("decoder helper gone"));
        wait.forAnswer();
        answer = readAnswer(helper.socket, number);
        if (answer.kind == protocol::AnswerKind::Refused)
            throw platform::Error(refusalText(answer));
        if (answer.kind != protocol::AnswerKind::Done)
            throw Violation{"answer out of turn"};
        return takePixels(buffer.fd, size);
    } catch (const Violation &v) {
        throw violated(helper, v);
    }
}

} // namespace decoding
