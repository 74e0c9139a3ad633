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
#include <malloc.h>
#include <array>
#include <memory>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace decoding;

namespace {

// Freed memory below this size stays with the helper between decodes.
constexpr int kKeptHeap = 4 << 20;

// The viewer is trusted, but a message from it that breaks the protocol
// means something is wrong with us: better gone than guessing.
[[noreturn]] void broken() { _exit(65); }

// The thumbnail buffer the viewer gave, mapped for writing once, for every
// thumbnail until it gives another.
struct ThumbnailBuffer {
    char *map = nullptr;
    qint64 bytes = 0;
} thumbnailBuffer;

void takeThumbnailBuffer(int memfd, qint64 bytes)
{
    if (thumbnailBuffer.map)
        ::munmap(thumbnailBuffer.map, size_t(thumbnailBuffer.bytes));
    thumbnailBuffer = {};
    struct stat st{};
    if (plainFstat(memfd, &st) != 0 || qint64(st.st_size) != bytes)
        broken();
    // Writing through a shared mapping of a file of that size asks for no
    // file growth (nor the file-size limit). Without the memory for it,
    // thumbnails are refused until another buffer comes.
    void *map = ::mmap(nullptr, size_t(bytes), PROT_WRITE, MAP_SHARED, memfd, 0);
    ::close(memfd);
    if (map != MAP_FAILED)
        thumbnailBuffer = {static_cast<char *>(map), bytes};
}

using Files = std::array<int, protocol::kMaxBatch>;

// Receives one request and the descriptors of the files that come with it,
// and a new thumbnail buffer when the request says one comes. Returns false
// when the viewer has gone.
bool receive(protocol::Request &request, Files &files)
{
    protocol::Received r = protocol::receive(protocol::kSocketFd, &request, sizeof request);
    if (r.bytes <= 0 && !r.truncated)
        return false;
    const bool withBuffer = request.bufferBytes > 0;
    const bool countSound = request.count >= 1 && request.count <= quint32(protocol::kMaxBatch) &&
                            (request.box > 0 || request.count == 1);
    if (r.truncated || r.bytes != sizeof request || request.version != protocol::kVersion || !countSound ||
        r.fdCount != int(request.count) + (withBuffer ? 1 : 0) ||
        (withBuffer && (request.box <= 0 || request.box > 1 << 16 ||
                        request.bufferBytes != quint64(protocol::thumbnailBufferBytes(request.box))))) {
        r.closeAll();
        broken();
    }
    files.fill(-1);
    for (int k = 0; k < int(request.count); ++k)
        files[size_t(k)] = r.fds[k];
    if (withBuffer)
        takeThumbnailBuffer(r.fds[request.count], qint64(request.bufferBytes));
    return true;
}

void send(const protocol::Answer *answers, int count)
{
    if (!protocol::send(protocol::kSocketFd, answers, sizeof(protocol::Answer) * size_t(count)))
        _exit(0); // the viewer has gone
}
void send(const protocol::Answer &answer) { send(&answer, 1); }

// The request being answered: one at a time.
protocol::Request current{};

protocol::Answer answerTo(const protocol::Request &request, protocol::AnswerKind kind)
{
    protocol::Answer answer{};
    answer.version = protocol::kVersion;
    answer.number = request.number;
    answer.kind = kind;
    return answer;
}

protocol::Answer refusal(const QString &why)
{
    protocol::Answer answer = answerTo(current, protocol::AnswerKind::Refused);
    std::snprintf(answer.message, sizeof answer.message, "%s", why.toUtf8().constData());
    return answer;
}

void refuse(const QString &why) { send(refusal(why)); }

// Waits for the viewer's buffer for `request`'s pixels: one memfd of
// exactly `bytes`. Returns its descriptor.
int receiveBuffer(const protocol::Request &request, qint64 bytes)
{
    protocol::Buffer buffer{};
    protocol::Received r = protocol::receive(protocol::kSocketFd, &buffer, sizeof buffer);
    if (r.bytes <= 0 && !r.truncated)
        _exit(0);
    if (r.truncated || r.bytes != sizeof buffer || r.fdCount != 1 || buffer.version != protocol::kVersion ||
        buffer.number != request.number || buffer.bytes != quint64(bytes)) {
        r.closeAll();
        broken();
    }
    return r.fds[0];
}

// Copies `bytes` from `data` into the buffer through a shared mapping, a
// window at a time: writing through a mapping of a file of that size asks
// for no file growth (nor the file-size limit) and the window keeps the
// address space small.
bool fill(int memfd, const char *data, qint64 bytes)
{
    constexpr qint64 kWindow = qint64(16) << 20;
    for (qint64 done = 0; done < bytes; done += kWindow) {
        const size_t n = size_t(qMin(kWindow, bytes - done));
        void *map = ::mmap(nullptr, n, PROT_WRITE, MAP_SHARED, memfd, off_t(done));
        if (map == MAP_FAILED)
            return false;
        std::memcpy(map, data + done, n);
        ::munmap(map, n);
    }
    return true;
}

// The size of the last thumbnail answered, for a lie in testing.
QSize lastThumbnail;

// A thumbnail's pixels go into its slot of the thumbnail buffer, and its
// size into its Done.
protocol::Answer thumbnailAnswer(const QImage &image, int slot)
{
    const qint64 bytes = qint64(image.width()) * image.height() * 4;
    if (image.format() != QImage::Format_ARGB32_Premultiplied || image.sizeInBytes() != bytes)
        return refusal(QStringLiteral("cannot decode"));
    const qint64 at = slot * protocol::slotBytes(current.box);
    if (!thumbnailBuffer.map || bytes > protocol::slotBytes(current.box) || at + bytes > thumbnailBuffer.bytes)
        return refusal(QStringLiteral("out of memory"));
    std::memcpy(thumbnailBuffer.map + at, image.constBits(), size_t(bytes));
    protocol::Answer done = answerTo(current, protocol::AnswerKind::Done);
    done.width = image.width();
    done.height = image.height();
    lastThumbnail = image.size();
    return done;
}

// The answer of the file in `slot`: its thumbnail, or why there is none.
protocol::Answer thumbnailOf(int fd, int slot)
{
    try {
        return thumbnailAnswer(decodeFile(fd, current.box, PictureFormat(current.nameFormats[slot])), slot);
    } catch (const platform::Error &e) {
        return refusal(e.message());
    } catch (const std::bad_alloc &) {
        return refusal(QStringLiteral("out of memory"));
    } catch (...) {
        return refusal(QStringLiteral("cannot decode"));
    }
}

// A thumbnail's answer goes as above; a whole picture's pixels go back in
// two steps: their size, which the viewer checks before it makes the
// buffer, then into that buffer.
void answer(const QImage &image)
{
    const protocol::Request &request = current;
    const qint64 bytes = qint64(image.width()) * image.height() * 4;
    if (request.box > 0) {
        send(thumbnailAnswer(image, 0));
        return;
    }
    if (image.format() != QImage::Format_ARGB32_Premultiplied || image.sizeInBytes() != bytes) {
        refuse(QStringLiteral("cannot decode"));
        return;
    }
    protocol::Answer size = answerTo(request, protocol::AnswerKind::Size);
    size.width = image.width();
    size.height = image.height();
    send(size);
    const int memfd = receiveBuffer(request, bytes);
    const bool written = fill(memfd, reinterpret_cast<const char *>(image.constBits()), bytes);
    ::close(memfd);
    if (!written) {
        refuse(QStringLiteral("out of memory"));
        return;
    }
    send(answerTo(request, protocol::AnswerKind::Done));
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
    if (what == "memfd") // memory the address-space cap would not see
        return ::syscall(SYS_memfd_create, "more", 0);
    if (what == "grow-file")
        return ::syscall(SYS_ftruncate, fd, 1 << 30);
    if (what == "socket")
        return ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0);
    if (what == "fork") {
        const long child = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (child == 0)
            _exit(0);
        return child;
    }
    if (what == "thread") {
        pthread_t thread{};
        const int rc = ::pthread_create(&thread, nullptr, [](void *) -> void * {
            for (;;)
                ::pause();
        }, nullptr);
        errno = rc;
        return rc == 0 ? 0 : -1;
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

// The line after "FOTRA-TEST " a test file starts with, behind a JPEG's
// signature so that the viewer hands it over, or nothing.
std::string testWord(int fd)
{
    static constexpr char kMark[] = "\xFF\xD8\xFF" "FOTRA-TEST ";
    constexpr size_t kMarkLength = sizeof kMark - 1;
    char head[128] = {};
    if (::pread(fd, head, sizeof head - 1, 0) <= 0 || std::memcmp(head, kMark, kMarkLength) != 0)
        return {};
    return std::string(head + kMarkLength, strcspn(head + kMarkLength, "\n"));
}

// Started with the testing flag (the viewer passes it when it runs with
// FOTRA_DECODER_TESTING=1), the helper misbehaves on a file that starts with
// one of these words, so that tests can see what the viewer does when a
// decoder goes wrong.
bool misbehave(int fd)
{
    const std::string line = testWord(fd);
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

// Sends `size` bytes with `count` copies of `fd`, as no honest helper does.
void sendWithDescriptors(const void *data, size_t size, int fd, int count)
{
    iovec io{const_cast<void *>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 32)] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(count));
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(count));
    for (int i = 0; i < count; ++i)
        std::memcpy(CMSG_DATA(c) + sizeof(int) * size_t(i), &fd, sizeof fd);
    ::sendmsg(protocol::kSocketFd, &msg, MSG_NOSIGNAL);
}

// In testing, a file that starts with one of these words makes the helper
// lie to the viewer in the protocol, as a taken-over decoder could.
bool lie(int fd)
{
    const std::string word = testWord(fd);
    // The answer that gives the size: Done for a thumbnail, whose pixels
    // would be in the thumbnail buffer by then; Size for a whole picture.
    const bool thumbnail = current.box > 0;
    protocol::Answer size = answerTo(current, thumbnail ? protocol::AnswerKind::Done : protocol::AnswerKind::Size);
    size.width = thumbnail ? current.box : 8;
    size.height = thumbnail ? current.box : 8;
    if (word == "oversize") {
        size.width = current.box + 1; // one pixel more than the box
        send(size);
    } else if (word == "over-limit") {
        size.width = size.height = 20001; // 400,040,001 pixels
        send(size);
    } else if (word == "descriptor") {
        sendWithDescriptors(&size, sizeof size, fd, 1);
    } else if (word == "two-descriptors") {
        sendWithDescriptors(&size, sizeof size, fd, 2);
    } else if (word == "many-descriptors") {
        sendWithDescriptors(&size, sizeof size, fd, 32); // more than the viewer has room for
    } else if (word == "twice") {
        send(size);
        send(size);
    } else if (word == "stale") {
        // An honest answer, then its Done once more: taken for the next
        // request's, it would hand that one these pixels.
        QImage red(4, 4, QImage::Format_ARGB32_Premultiplied);
        red.fill(Qt::red);
        answer(red);
        send(answerTo(current, protocol::AnswerKind::Done));
    } else if (word == "wrong-number") {
        size.number += 1;
        send(size);
    } else if (word == "wrong-version") {
        size.version += 1;
        send(size);
    } else if (word == "short") {
        protocol::send(protocol::kSocketFd, &size, 3);
    } else if (word == "long") {
        char longer[sizeof size + 16] = {};
        std::memcpy(longer, &size, sizeof size);
        protocol::send(protocol::kSocketFd, longer, sizeof longer);
    } else if (word == "garbage") {
        std::memset(&size, 0xA5, sizeof size);
        send(size);
    } else if (word == "unwritten" && thumbnail) {
        // Says done without writing a pixel, at the size of the thumbnail
        // answered before: the buffer must not hand that one over again.
        if (lastThumbnail.isValid()) {
            size.width = lastThumbnail.width();
            size.height = lastThumbnail.height();
        }
        send(size);
    } else if (word == "unwritten") {
        // Takes the buffer and says done without writing a pixel.
        send(size);
        ::close(receiveBuffer(current, qint64(size.width) * size.height * 4));
        send(answerTo(current, protocol::AnswerKind::Done));
    } else if (word == "size-answer" && thumbnail) {
        // The whole picture's first answer, out of turn for a thumbnail.
        size.kind = protocol::AnswerKind::Size;
        send(size);
    } else if (word == "empty") {
        size.width = 0;
        send(size);
    } else if (word == "refusal") {
        // A refusal that fills its field to the end, unterminated, with
        // escapes, a right-to-left override and markup.
        protocol::Answer refusal = answerTo(current, protocol::AnswerKind::Refused);
        std::memset(refusal.message, 'x', sizeof refusal.message);
        const char head[] = "<b>\x1b[2J\r\n\xe2\x80\xae\xff";
        std::memcpy(refusal.message, head, sizeof head - 1);
        send(refusal);
        return true;
    } else if (word == "done-first") {
        send(answerTo(current, protocol::AnswerKind::Done));
    } else if (thumbnail && (word == "fewer" || word == "more" || word == "slot-unwritten")) {
        // For a request of several files: one answer fewer or more than
        // files, or a Done for each with the pixels of the first alone.
        QImage small(8, 8, QImage::Format_ARGB32_Premultiplied);
        small.fill(Qt::green);
        const int count = int(current.count) + (word == "fewer" ? -1 : word == "more" ? 1 : 0);
        std::array<protocol::Answer, protocol::kMaxBatch + 1> answers{};
        for (int k = 0; k < count; ++k)
            answers[size_t(k)] = thumbnailAnswer(small, word == "slot-unwritten" ? 0 : qMin(k, int(current.count) - 1));
        send(answers.data(), count);
    } else {
        return false;
    }
    return true;
}

// Forks a fresh helper for each Fork the viewer sends, until the viewer
// goes. Single-threaded, so that a fork copies a whole process; its own
// socket is the viewer's alone. Returns in each helper it forks, with the
// helper's socket in place of its own.
void serveAsTemplate()
{
    // A helper that ends wakes the wait below and is reaped at once.
    struct sigaction wake{};
    wake.sa_handler = [](int) {};
    ::sigaction(SIGCHLD, &wake, nullptr);
    sigset_t childEnded, before;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childEnded, &before);
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        pollfd p{protocol::kSocketFd, POLLIN, 0};
        if (::ppoll(&p, 1, nullptr, &before) <= 0)
            continue; // a helper ended
        protocol::Fork fork{};
        protocol::Received r = protocol::receive(protocol::kSocketFd, &fork, sizeof fork);
        if (r.bytes <= 0 && !r.truncated)
            _exit(0); // the viewer has gone
        if (r.truncated || r.bytes != sizeof fork || r.fdCount != 1 || fork.version != protocol::kVersion) {
            r.closeAll();
            continue;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            signal(SIGCHLD, SIG_DFL);
            ::sigprocmask(SIG_SETMASK, &before, nullptr);
            if (::dup2(r.fds[0], protocol::kSocketFd) != protocol::kSocketFd)
                _exit(70);
            ::close_range(protocol::kSocketFd + 1, ~0u, 0);
            return;
        }
        r.closeAll(); // the viewer sees a failed fork as a helper that never said hello
    }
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
        const protocol::Hello hello{protocol::kVersion, decoder > 0 ? decoder : ::getpid()};
        if (!protocol::send(protocol::kSocketFd, &hello, sizeof hello) || decoder > 0)
            _exit(0);
    }
    const bool testing = argc > 2 && std::strcmp(argv[2], protocol::kTestingFlag) == 0;
    // Each decode frees what it took; by default the heap's top goes back
    // to the system and the next decode faults it in again, page by page,
    // a cost as large as a small picture's scaling. A few megabytes stay.
    mallopt(M_TRIM_THRESHOLD, kKeptHeap);
    mallopt(M_MMAP_THRESHOLD, kKeptHeap);
    // Threads Qt starts then use its own plain event dispatcher.
    qputenv("QT_NO_GLIB", "1");

    preloadCodecs();
    if (inside)
        leaveFileSystem();
    limitResources(inside);
    // The template returns only in a helper it forked.
    serveAsTemplate();
    const protocol::Hello hello{protocol::kVersion, ::getpid()};
    if (!protocol::send(protocol::kSocketFd, &hello, sizeof hello))
        _exit(0);
    // Every thread is started here, with no capability left and before the
    // filter, which lets no thread start. A decode that spins never reads
    // its socket again: once the viewer's end closes (the viewer ended, or
    // gave this helper up), a watchdog ends the helper.
    std::thread([] {
        for (;;) {
            pollfd p{protocol::kSocketFd, 0, 0};
            if (::poll(&p, 1, -1) > 0)
                _exit(0);
        }
    }).detach();
    startCodecThreads();
    enterSandbox();

    Files files{};
    while (receive(current, files)) {
        // Each file is closed once decoded, before the answer goes: once the
        // viewer has it, nothing of the request is left open here.
        const auto closeFile = [&files](int k) {
            if (files[size_t(k)] >= 0)
                ::close(files[size_t(k)]);
            files[size_t(k)] = -1;
        };
        const int count = int(current.count);
        if (current.box > 0) {
            // Thumbnails, all answered in one datagram. A misbehaving file
            // in testing says what it says instead.
            std::array<protocol::Answer, protocol::kMaxBatch> answers{};
            bool answered = false;
            for (int k = 0; k < count && !answered; ++k) {
                try {
                    answered = testing && (misbehave(files[size_t(k)]) || lie(files[size_t(k)]));
                    if (!answered)
                        answers[size_t(k)] = thumbnailOf(files[size_t(k)], k);
                } catch (const std::bad_alloc &) {
                    answers[size_t(k)] = refusal(QStringLiteral("out of memory"));
                } catch (...) {
                    answers[size_t(k)] = refusal(QStringLiteral("cannot decode"));
                }
                closeFile(k);
            }
            for (int k = 0; k < count; ++k)
                closeFile(k);
            if (!answered)
                send(answers.data(), count);
            continue;
        }
        const int fd = files[0];
        try {
            if (!(testing && (misbehave(fd) || lie(fd)))) {
                const QImage image = decodeFile(fd, 0, PictureFormat(current.nameFormats[0]));
                closeFile(0);
                answer(image);
            }
        } catch (const platform::Error &e) {
            closeFile(0);
            refuse(e.message());
        } catch (const std::bad_alloc &) {
            closeFile(0);
            refuse(QStringLiteral("out of memory"));
        } catch (...) {
            closeFile(0);
            refuse(QStringLiteral("cannot decode"));
        }
        closeFile(0);
    }
    // No static destructors, no leak check: nothing here needs them.
    _exit(0);
}
