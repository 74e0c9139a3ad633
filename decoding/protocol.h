#pragma once
// What the viewer and a decoder helper say to each other over their socket,
// one datagram per message, for one request at a time.
//
// The process the viewer starts is the template: it loads the codecs, enters
// the namespaces and forks every decoder helper, which is thus fresh and
// cheap to start (a new program costs 15 ms of CPU, a fork a fraction):
//   template -> viewer  Hello, once, when it starts
//   viewer -> template  Fork, with the new helper's end of a socket pair
//   helper -> viewer    Hello, over that socket; the viewer reads which
//                       process sent it from the credentials the kernel
//                       attaches, never from what the helper says
//
// Thumbnails of 1 to kMaxBatch files, in one round trip:
//   viewer -> helper  Request, with each file's descriptor in turn and, when
//                     the helper has none large enough yet, then the
//                     thumbnail buffer: a memfd the viewer made at kMaxBatch
//                     slots of box x box x 4 bytes (thumbnailBufferBytes),
//                     sealed against resizing,
//                     kept by both sides for the requests that follow
//   helper -> viewer  one datagram of `count` Answers, the k-th for the k-th
//                     file: Done with its thumbnail's size, the pixels
//                     written from the start of slot k; or Refused
//   The viewer copies the pixels out, then punches the whole buffer out, so
//   that pages a helper does not write read as holes and never as an
//   earlier picture's pixels.
//
// A whole picture, whose size only the helper knows:
//   viewer -> helper  Request, with the picture file's descriptor
//   helper -> viewer  Answer Size (the decoded picture's size) or Refused
//   viewer -> helper  Buffer, with a memfd the viewer made at exactly that
//                     size after checking it, sealed against resizing
//   helper -> viewer  Answer Done, once the pixels are written into it
//
// Every message carries the protocol's version and the request's number.
// Answers never carry a descriptor. The viewer treats the helper as hostile:
// whatever breaks these rules ends the helper (see answer_check.h).
#include <QtGlobal>

#include <cstddef>

namespace decoding::protocol {

// The helper finds its end of the socket here.
constexpr int kSocketFd = 3;

constexpr quint32 kVersion = 4;

// The most files one thumbnail request carries: enough that small files
// share a round trip, whose wake-ups and buffer handling cost as much as a
// tenth of their decode.
constexpr int kMaxBatch = 4;

// The bytes of one slot of the thumbnail buffer, and of the buffer. Slots
// start on a page (of up to 64 KB), so that the pages of each slot are
// written or left a hole apart from its neighbours'.
constexpr qint64 slotBytes(int box) { return (qint64(box) * box * 4 + 0xFFFF) & ~qint64(0xFFFF); }
constexpr qint64 thumbnailBufferBytes(int box) { return kMaxBatch * slotBytes(box); }

// The helper's command-line flag that turns on its testing hooks.
constexpr char kTestingFlag[] = "--testing";

// The helper's first datagram: the process that decodes, as the viewer
// sees it (the helper itself, or the child it started inside namespaces of
// its own, which is then the viewer's child too).
struct Hello {
    quint32 version;
    qint32 pid;
};

struct Fork {
    quint32 version;
};

struct Request {
    quint32 version;
    quint32 number;
    qint32 box;   // > 0: thumbnails fitted into box x box; 0: the whole picture
    quint32 count; // files, each with its descriptor: 1 for a whole picture, 1 to kMaxBatch thumbnails
    quint32 nameFormats[kMaxBatch]; // PictureFormat of each file's name
    // > 0 (thumbnails only): a new thumbnail buffer of this many bytes
    // (thumbnailBufferBytes(box)) comes as the descriptor after the files'
    // and replaces the helper's earlier one.
    quint64 bufferBytes;
};

struct Buffer {
    quint32 version;
    quint32 number;
    quint64 bytes; // width x height x 4: rows of 32-bit premultiplied ARGB, no padding
};

enum class AnswerKind : quint32 { Size = 1, Done = 2, Refused = 3 };

struct Answer {
    quint32 version;
    quint32 number;
    AnswerKind kind;
    qint32 width;  // Size; Done of a thumbnail
    qint32 height; // Size; Done of a thumbnail
    char message[240]; // Refused: why, UTF-8, not necessarily terminated
};

// What one receive brought: the datagram's length, every descriptor that
// came with it (close-on-exec), and whether the datagram or its control data
// did not fit. At most kMaxDescriptors are kept; more make it truncated.
struct Received {
    static constexpr int kMaxDescriptors = kMaxBatch + 4;
    ssize_t bytes = -1; // 0: the other side has gone; < 0: an error
    bool truncated = false;
    int fds[kMaxDescriptors];
    int fdCount = 0;
    // The sending process as the receiver sees it, where the socket asks
    // for credentials (SO_PASSCRED): the kernel's word, not the sender's.
    qint32 senderPid = 0;
    void closeAll();
};

// Sends `size` bytes as one datagram, with `fdCount` descriptors passed
// along. Never raises SIGPIPE. False when the other side has gone.
bool send(int socket, const void *data, size_t size, const int *fds = nullptr, int fdCount = 0);
// Receives one datagram into `data` (at most `size` bytes; a longer one is
// cut and marked truncated).
Received receive(int socket, void *data, size_t size, int flags = 0);

} // namespace decoding::protocol
