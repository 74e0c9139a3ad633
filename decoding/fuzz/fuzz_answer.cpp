// libFuzzer target of the viewer's reading and checking of a helper's
// answers (answer_check.h), through a real socket: the first byte says how
// many descriptors go with the datagram (0 to 7, low three bits) and how
// many files the request was for (1 to 4, next two bits; thumbnails only),
// the second picks the box, the third how much of each slot of a thumbnail
// buffer the "helper" wrote (in 512-byte steps), the rest is the datagram.
// Whatever comes, no descriptor may stay open, a datagram that passes holds
// one sound answer per file, a size that passes must fit the request, a
// thumbnail taken from its slot must have been written whole, the buffer
// must be all hole once cleared, and a refusal's text must be bounded and
// free of control characters. Built by scripts/fuzz.sh.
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

// The pixels of thumbnail answer `k` through a buffer as the viewer makes
// it, whose every slot has `written` bytes written from its start.
void takeThumbnail(int memfd, QSize size, int box, int k, qint64 written)
{
    const qint64 needed = qint64(size.width()) * size.height() * 4;
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    try {
        const QImage image = decoding::takePixels(memfd, size, k * decoding::protocol::slotBytes(box));
        if (image.size() != size || (written + page - 1) / page * page < needed)
            __builtin_trap(); // unwritten pages taken for pixels
    } catch (const decoding::Violation &) {
        if (written >= needed)
            __builtin_trap(); // written whole, yet refused
    } catch (const platform::Error &) {
    }
}

// A thumbnail buffer as the viewer makes it, each slot written `written`
// bytes (at most the slot) from its start; -1 when there is no memory.
int makeBuffer(int box, qint64 written)
{
    const qint64 slot = decoding::protocol::slotBytes(box);
    const int memfd = ::memfd_create("fuzz-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0 || ::ftruncate(memfd, decoding::protocol::thumbnailBufferBytes(box)) != 0) {
        if (memfd >= 0)
            ::close(memfd);
        return -1;
    }
    written = qMin(written, slot);
    std::vector<char> bytes(size_t(written), '\x5a');
    for (int k = 0; k < decoding::protocol::kMaxBatch && written > 0; ++k) {
        if (::pwrite(memfd, bytes.data(), bytes.size(), k * slot) != ssize_t(written)) {
            ::close(memfd);
            return -1;
        }
    }
    return memfd;
}

void checkRefusal(const decoding::protocol::Answer &answer)
{
    const QString text = decoding::refusalText(answer);
    if (text.size() > 2 * decoding::kMaxRefusalLength)
        __builtin_trap();
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int count = data[0] % 8;
    const int box = data[1] < 128 ? 0 : 1 + (data[1] - 128) * 4; // 0: a whole picture
    // A whole picture's request is for one file; thumbnails come 1 to 4.
    const int files = box == 0 ? 1 : 1 + (data[0] >> 3) % decoding::protocol::kMaxBatch;
    const qint64 written = qint64(data[2]) * 512 * (box / 64 + 1);
    const int before = openDescriptors();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    sendWith(sv[1], data + 3, size - 3, count);
    try {
        const std::vector<decoding::protocol::Answer> answers = decoding::readAnswers(sv[0], 7, files);
        if (int(answers.size()) != files)
            __builtin_trap();
        const int memfd = box > 0 ? makeBuffer(box, written) : -1;
        for (int k = 0; k < files; ++k) {
            const decoding::protocol::Answer &answer = answers[size_t(k)];
            if (answer.number != 7 || answer.version != decoding::protocol::kVersion)
                __builtin_trap();
            // A thumbnail's size comes with Done, a whole picture's with Size.
            if (answer.kind == (box > 0 ? decoding::protocol::AnswerKind::Done : decoding::protocol::AnswerKind::Size)) {
                try {
                    const QSize s = decoding::checkedSize(answer, box);
                    if (s.isEmpty() || (box > 0 && (s.width() > box || s.height() > box)) ||
                        qint64(s.width()) * s.height() > decoding::kMaxPicturePixels)
                        __builtin_trap();
                    if (memfd >= 0)
                        takeThumbnail(memfd, s, box, k, written);
                } catch (const decoding::Violation &) {
                }
            } else if (answer.kind == decoding::protocol::AnswerKind::Refused) {
                checkRefusal(answer);
            }
        }
        if (memfd >= 0) {
            try {
                decoding::clearBuffer(memfd);
                if (::lseek(memfd, 0, SEEK_HOLE) != 0 || ::lseek(memfd, 0, SEEK_DATA) >= 0)
                    __builtin_trap(); // the next pictures could find these pixels
            } catch (const platform::Error &) {
            }
            ::close(memfd);
        }
    } catch (const decoding::Violation &) {
    }
    ::close(sv[0]);
    ::close(sv[1]);
    if (openDescriptors() != before)
        __builtin_trap(); // a descriptor leaked
    return 0;
}
