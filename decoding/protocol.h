#pragma once
// What the viewer and a decoder helper say to each other over their socket
// (one datagram each way per picture). The picture file travels as a
// descriptor with the request; the pixels come back in a sealed memfd.
#include <QtGlobal>

#include <cstddef>

namespace decoding::protocol {

// The helper finds its end of the socket here.
constexpr int kSocketFd = 3;

// The helper's first datagram: the process that decodes, as the viewer
// sees it (the helper itself, or the child it started inside namespaces of
// its own, which is then the viewer's child too).
struct Hello {
    qint32 pid;
};

struct Request {
    qint32 box;         // > 0: a thumbnail fitted into box x box; 0: the whole picture
    quint32 nameFormat; // PictureFormat of the file's name
};

struct Reply {
    quint32 ok;
    qint32 width;
    qint32 height;
    char message[244]; // why not, when !ok
};

// Sends `size` bytes as one datagram, with `fd` passed along when it is not
// -1. Never raises SIGPIPE. False when the other side has gone.
bool send(int socket, const void *data, size_t size, int fd);
// Receives one datagram of exactly `size` bytes and the descriptor that came
// with it (-1 when none did; close-on-exec). False at the end, on an error,
// or for a datagram of another size.
bool receive(int socket, void *data, size_t size, int &fd, int flags = 0);

} // namespace decoding::protocol
