// fotra-decoder: decodes the pictures the viewer sends, one at a time, inside
// a sandbox. It reads requests from its socket until the viewer closes it.
#include "codec.h"
#include "error.h"
#include "protocol.h"
#include "sandbox.h"

#include <QImage>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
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

// With FOTRA_DECODER_TESTING=1 in the environment the helper was started
// with, a file that starts with one of these words makes it misbehave, so
// that tests can see what the viewer does when a decoder goes wrong.
bool misbehave(int fd)
{
    char head[32] = {};
    if (::pread(fd, head, sizeof head - 1, 0) <= 0 || std::strncmp(head, "FOTRA-TEST ", 11) != 0)
        return false;
    const std::string word(head + 11, strcspn(head + 11, "\n"));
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
        // What a taken-over decoder would try first.
        const int file = ::open("/etc/passwd", O_RDONLY);
        const int openErr = errno;
        const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        const int sockErr = errno;
        const pid_t child = ::fork();
        if (child == 0)
            _exit(0);
        const int forkErr = errno;
        char text[200];
        std::snprintf(text, sizeof text, "open %d %s; socket %d %s; fork %d %s", file, strerrorname_np(openErr), sock,
                      strerrorname_np(sockErr), int(child), strerrorname_np(forkErr));
        refuse(QString::fromLatin1(text));
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    const bool inside = insideNamespaces(argc, argv);
    if (!inside) {
        // Started by the viewer, whose process id comes as the first argument.
        const pid_t viewer = argc > 1 ? pid_t(std::atol(argv[1])) : 0;
        if (viewer == 0 || ::getppid() != viewer)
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
