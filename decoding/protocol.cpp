/*
 * Sends and receives one datagram at a time over a Unix socket, with descriptors passed as
 * SCM_RIGHTS control data. send attaches at most Received::kMaxDescriptors descriptors. receive
 * keeps up to that many in a Received, closes any beyond, and records the sender's pid from kernel
 * credentials. closeAll releases what a Received still holds.
 */
#include "protocol.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace decoding::protocol {

void Received::closeAll()
{
    for (int i = 0; i < fdCount; ++i)
        ::close(fds[i]);
    // Reset so that a second closeAll closes nothing twice.
    fdCount = 0;
}

bool send(int socket, const void *data, size_t size, const int *fds, int fdCount)
{
    iovec io{const_cast<void *>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Received::kMaxDescriptors)] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    // Clamped: a negative count sends none, and past kMaxDescriptors (8) only the first 8 go.
    const size_t count = size_t(qBound(0, fdCount, Received::kMaxDescriptors));
    if (count > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
    }
    ssize_t n;
    do
        n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // True only when all `size` bytes went in one call.
    return n == ssize_t(size);
}

Received receive(int socket, void *data, size_t size, int flags)
{
    iovec io{data, size};
    // Room for more descriptors than any message may carry, so that extra
    // ones arrive (and are closed) instead of only marking the data cut.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Received::kMaxDescriptors) + CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    Received r;
    do
        r.bytes = ::recvmsg(socket, &msg, flags | MSG_CMSG_CLOEXEC);
    while (r.bytes < 0 && errno == EINTR);
    // On error no control data is walked, so fdCount stays 0.
    if (r.bytes < 0)
        return r;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        // The exact length check ensures the copy reads one whole ucred.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            r.senderPid = credentials.pid;
            continue;
        }
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
            continue;
        // For example, cmsg_len of CMSG_LEN(12) yields 12 / 4 = 3 descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (r.fdCount < Received::kMaxDescriptors)
                r.fds[r.fdCount++] = fd;
            else
                ::close(fd); // cannot happen with the room above; never leak one
        }
    }
    // Either cut, of data or of control, marks the whole receive truncated.
    r.truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    return r;
}

} // namespace decoding::protocol
