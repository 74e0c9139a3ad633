#pragma once
// What the viewer and a decoder helper say to each other over their socket
// (one datagram each way per picture). The picture file travels as a
// descriptor with the request; the pixels come back in a sealed memfd.
#include <QtGlobal>

namespace decoding::protocol {

// The helper finds its end of the socket here.
constexpr int kSocketFd = 3;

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

} // namespace decoding::protocol
