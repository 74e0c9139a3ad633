// libFuzzer target of the viewer's reading and checking of a helper's
// answers (answer_check.h), through a real socket: the first byte says how
// many descriptors go with the datagram (0 to 7), the second picks the box,
// the third how much of a thumbnail buffer the "helper" wrote (in 512-byte
// steps), the rest is the datagram. Whatever comes, no descriptor may stay
// open, a size that passes must fit the request, a thumbnail taken from
// the buffer must have been written whole and leave the buffer's start a
// hole, and a refusal's text must be bounded and free of control
// characters. Built by scripts/fuzz.sh.
#include "answer_check.h"
#include "error.h"
#include "picture.h"

#include <QDir>

#include <cstdint>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

void sendWith(int socket, const uint8_t *data, size_t size, int count)
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    iovec io{const_cast<uint8_t *>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    if (count > 0 && fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(count));
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(count));
        for (int i = 0; i < count; ++i)
            __builtin_memcpy(CMSG_DATA(c) + sizeof(int) * size_t(i), &fd, sizeof fd);
    }
    ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (fd >= 0)
        ::close(fd);
}

// A thumbnail answer's pixels through a buffer as the viewer makes it,
// `written` bytes of it written.
void takeThumbnail(QSize size, int box, qint64 written)
{
    const qint64 capacity = qint64(box) * box * 4;
    const int memfd = ::memfd_create("fuzz-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0 || ::ftruncate(memfd, capacity) != 0) {
        if (memfd >= 0)
            ::close(memfd);
        return;
    }
    written = qMin(written, capacity);
    std::vector<char> bytes(size_t(written), '\x5a');
    if (written > 0 && ::pwrite(memfd, bytes.data(), bytes.size(), 0) != ssize_t(written)) {
        ::close(memfd);
        return;
    }
    const qint64 needed = qint64(size.width()) * size.height() * 4;
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    try {
        const QImage image = decoding::takePixels(memfd, size, true);
        if (image.size() != size || (written + page - 1) / page * page < needed)
            __builtin_trap(); // unwritten pages taken for pixels
        if (::lseek(memfd, 0, SEEK_HOLE) != 0)
            __builtin_trap(); // the next picture could find these pixels
    } catch (const decoding::Violation &) {
        if (written >= needed)
            __builtin_trap(); // written whole, yet refused
    } catch (const platform::Error &) {
    }
    ::close(memfd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int count = data[0] % 8;
    const int box = data[1] < 128 ? 0 : 1 + (data[1] - 128) * 4; // 0: a whole picture
    const qint64 written = qint64(data[2]) * 512 * (box / 64 + 1);
    const int before = openDescriptors();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    sendWith(sv[1], data + 3, size - 3, count);
    try {
        const decoding::protocol::Answer answer = decoding::readAnswer(sv[0], 7);
        // A thumbnail's size comes with Done, a whole picture's with Size.
        if (answer.kind == (box > 0 ? decoding::protocol::AnswerKind::Done : decoding::protocol::AnswerKind::Size)) {
            const QSize s = decoding::checkedSize(answer, box);
            if (s.isEmpty() || (box > 0 && (s.width() > box || s.height() > box)) ||
                qint64(s.width()) * s.height() > decoding::kMaxPicturePixels)
                __builtin_trap();
            if (box > 0)
                takeThumbnail(s, box, written);
        } else if (answer.kind == decoding::protocol::AnswerKind::Refused) {
            const QString text = decoding::refusalText(answer);
            if (text.size() > 2 * decoding::kMaxRefusalLength)
                __builtin_trap();
            for (const QChar c : text)
                if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
                    __builtin_trap();
        }
    } catch (const decoding::Violation &) {
    }
    ::close(sv[0]);
    ::close(sv[1]);
    if (openDescriptors() != before)
        __builtin_trap(); // a descriptor leaked
    return 0;
}
