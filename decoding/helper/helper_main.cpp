// fotra-decoder: decodes the pictures the viewer sends, one at a time, inside
// a sandbox. It reads requests from its socket until the viewer closes it.
#include "codec.h"
#include "error.h"
#include "protocol.h"
#include "sandbox.h"

#include <QImage>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace decoding;

namespace {

// Receives one request and the file descriptor that comes with it. Returns
// false when the viewer has gone.
bool receive(protocol::Request &request, int &fd)
{
    return protocol::receive(protocol::kSocketFd, &request, sizeof request, fd);
}

void send(const protocol::Reply &reply, int memfd)
{
    if (!protocol::send(protocol::kSocketFd, &reply, sizeof reply, memfd))
        _exit(0); // the viewer has gone
}

void refuse(const QString &why)
{
    protocol::Reply reply{};
    std::snprintf(reply.message, sizeof reply.message, "%s", why.toUtf8().constData());
    send(reply, -1);
}

// The pixels go into a memfd sealed against every change, so the viewer can
// map it knowing its size and content stay as they are.
void answer(const QImage &image)
{
    const int memfd = ::memfd_create("fotra-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    const qint64 bytes = image.sizeInBytes();
    bool ok = memfd >= 0 && ::ftruncate(memfd, off_t(bytes)) == 0;
    const char *p = reinterpret_cast<const char *>(image.constBits());
    for (qint64 done = 0; ok && done < bytes;) {
        const ssize_t n = ::pwrite(memfd, p + done, size_t(bytes - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n;
    }
    ok = ok && ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
    if (!ok) {
        if (memfd >= 0)
            ::close(memfd);
        refuse(QStringLiteral("out of memory"));
        return;
    }
    protocol::Reply reply{};
    reply.ok = 1;
    reply.width = image.width();
    reply.height = image.height();
    send(reply, memfd);
    ::close(memfd);
}

// The viewer's process id, as it started this helper.
pid_t viewerPid = 0;

// One thing a decoder taken over by a file would try, on `other` (another
// process of the user) or on the viewer. Returns what the call returned,
// with errno.
long attempt(const std::string &what, pid_t other, int fd)
{
    struct stat st{};
    char buffer[512];
    const rlimit low{12, 12};
    if (what == "kill")
        return ::syscall(SYS_kill, other, SIGKILL);
    if (what == "tgkill")
        return ::syscall(SYS_tgkill, other, other, SIGKILL);
    if (what == "tkill")
        return ::syscall(SYS_tkill, other, SIGKILL);
    if (what == "lower-viewer-nofile")
        return ::syscall(SYS_prlimit64, viewerPid, RLIMIT_NOFILE, &low, nullptr);
    if (what == "zero-other-fsize") {
        const rlimit zero{0, 0};
        return ::syscall(SYS_prlimit64, other, RLIMIT_FSIZE, &zero, nullptr);
    }
    if (what == "read-other-limit")
        return ::syscall(SYS_prlimit64, other, RLIMIT_NOFILE, nullptr, buffer);
    if (what == "set-own-limit")
        return ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &low, nullptr);
    if (what == "read-own-limit")
        return ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, buffer);
    if (what == "setown")
        return ::syscall(SYS_fcntl, fd, F_SETOWN, other);
    if (what == "setsig")
        return ::syscall(SYS_fcntl, fd, F_SETSIG, SIGKILL);
    if (what == "setlease")
        return ::syscall(SYS_fcntl, fd, F_SETLEASE, F_RDLCK);
    if (what == "setlk" || what == "ofd-setlk") {
        struct flock lock{};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        return ::syscall(SYS_fcntl, fd, what == "setlk" ? F_SETLK : F_OFD_SETLK, &lock);
    }
    if (what == "dupfd")
        return ::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 0);
    if (what == "getfl")
        return ::syscall(SYS_fcntl, fd, F_GETFL);
    if (what == "stat-shadow")
        return ::syscall(SYS_newfstatat, AT_FDCWD, "/etc/shadow", &st, 0);
    if (what == "stat-passwd-empty-path-flag")
        return ::syscall(SYS_newfstatat, AT_FDCWD, "/etc/passwd", &st, AT_EMPTY_PATH);
    if (what == "stat-passwd-from-picture")
        return ::syscall(SYS_newfstatat, fd, "/etc/passwd", &st, AT_EMPTY_PATH);
    if (what == "stat-picture")
        return ::syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH);
    if (what == "statx-shadow")
        return ::syscall(SYS_statx, AT_FDCWD, "/etc/shadow", 0, STATX_SIZE, buffer);
    if (what == "statx-passwd-empty-path-flag")
        return ::syscall(SYS_statx, AT_FDCWD, "/etc/passwd", AT_EMPTY_PATH, STATX_SIZE, buffer);
    if (what == "open")
        return ::syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY);
    if (what == "open-root")
        return ::syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
    if (what == "socket")
        return ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0);
    if (what == "fork") {
        const long child = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (child == 0)
            _exit(0);
        return child;
    }
    if (what == "thread-in-new-namespace") // never runs: the flags alone are refused
        return ::syscall(SYS_clone, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_NEWNET,
                         nullptr, nullptr, nullptr, nullptr);
    if (what == "ptrace")
        return ::syscall(SYS_ptrace, PTRACE_ATTACH, other, nullptr, nullptr);
    if (what == "mount")
        return ::syscall(SYS_mount, "none", "/", "tmpfs", 0, nullptr);
    if (what == "unshare")
        return ::syscall(SYS_unshare, CLONE_NEWUSER);
    if (what == "chroot")
        return ::syscall(SYS_chroot, "..");
    if (what == "exec") {
        char *const args[] = {nullptr};
        return ::syscall(SYS_execve, "/bin/sh", args, args);
    }
    if (what == "other-cpu-clock") {
        timespec ts{};
        return ::syscall(SYS_clock_gettime, clockid_t((~other << 3) | 2), &ts); // the process's CPU clock
    }
    if (what == "other-affinity")
        return ::syscall(SYS_sched_getaffinity, other, sizeof buffer, buffer);
    if (what == "executable-memory")
        return ::syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == -1
                   ? -1
                   : 0;
    errno = EINVAL;
    return -2;
}

// With FOTRA_DECODER_TESTING=1 in the environment the helper was started
// with, a file that starts with one of these words makes it misbehave, so
// that tests can see what the viewer does when a decoder goes wrong.
bool misbehave(int fd)
{
    char head[128] = {};
    if (::pread(fd, head, sizeof head - 1, 0) <= 0 || std::strncmp(head, "FOTRA-TEST ", 11) != 0)
        return false;
    const std::string line(head + 11, strcspn(head + 11, "\n"));
    const std::string word = line.substr(0, line.find(' '));
    if (word == "crash")
        std::abort();
    if (word == "hang")
        for (;;)
            ::pause(); // refused by the sandbox: spins
    if (word == "exhaust") {
        // Stops by itself at 8 GiB, for builds without the memory limit.
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < 128; ++i) {
            blocks.emplace_back(new char[64 << 20]);
            std::memset(blocks.back().get(), 1, 64 << 20);
        }
        throw std::bad_alloc();
    }
    if (word == "escape") {
        // "escape <what> <pid of another process>": reports what it got.
        char what[64] = {};
        int other = 0;
        if (std::sscanf(line.c_str(), "escape %63s %d", what, &other) != 2)
            return false;
        errno = 0;
        const long rc = attempt(what, pid_t(other), fd);
        char text[128];
        std::snprintf(text, sizeof text, "%s %d %s", what, rc < 0 ? -1 : rc > 0 ? 1 : 0,
                      rc < 0 ? strerrorname_np(errno) : "");
        refuse(QString::fromLatin1(text).trimmed());
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    const bool inside = insideNamespaces(argc, argv);
    viewerPid = argc > 1 ? pid_t(std::atol(argv[1])) : 0;
    if (!inside) {
        // Started by the viewer, whose process id comes as the first argument.
        if (viewerPid == 0 || ::getppid() != viewerPid)
            return 64;
        const pid_t decoder = startInNamespaces(argv);
        const protocol::Hello hello{decoder > 0 ? decoder : ::getpid()};
        if (!protocol::send(protocol::kSocketFd, &hello, sizeof hello, -1) || decoder > 0)
            _exit(0);
    }
    const bool testing = qEnvironmentVariableIntValue("FOTRA_DECODER_TESTING") == 1;
    // Threads Qt starts then use its own plain event dispatcher.
    qputenv("QT_NO_GLIB", "1");

    preloadCodecs();
    if (inside)
        leaveFileSystem();
    limitResources(inside);
    enterSandbox();

    // A decode that spins never reads its socket again: once the viewer's
    // end closes (the viewer ended, or gave this helper up), a watchdog
    // ends the helper.
    std::thread([] {
        for (;;) {
            pollfd p{protocol::kSocketFd, 0, 0};
            if (::poll(&p, 1, -1) > 0)
                _exit(0);
        }
    }).detach();

    protocol::Request request{};
    int fd = -1;
    while (receive(request, fd)) {
        if (fd < 0) {
            refuse(QStringLiteral("no file"));
            continue;
        }
        try {
            if (!(testing && misbehave(fd)))
                answer(decodeFile(fd, request.box, PictureFormat(request.nameFormat)));
        } catch (const platform::Error &e) {
            refuse(e.message());
        } catch (const std::bad_alloc &) {
            refuse(QStringLiteral("out of memory"));
        } catch (...) {
            refuse(QStringLiteral("cannot decode"));
        }
        ::close(fd);
        fd = -1;
    }
    // No static destructors, no leak check: nothing here needs them.
    _exit(0);
}
