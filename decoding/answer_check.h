#pragma once
// The viewer's side of the protocol's trust boundary: what a helper answers
// is read and checked here before anything of it is used. A helper is
// assumed hostile: any answer that breaks a rule of protocol.h is a
// Violation, and the caller ends that helper.
#include "protocol.h"

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

#include <vector>

namespace decoding {

struct Violation {
    const char *what;
};

// Reads the one datagram waiting on `socket` (never blocks): the `count`
// answers to request `number`, one per file. Closes every descriptor that
// came with it: answers carry none. Throws Violation for a helper gone, a
// cut datagram or cut control data, any descriptor, a datagram not of
// exactly `count` answers, another version or request number in any, or
// an unknown kind.
std::vector<protocol::Answer> readAnswers(int socket, quint32 number, int count);
// The one answer of a request for one file.
protocol::Answer readAnswer(int socket, quint32 number);

// The size a Size answer announces, checked against the request: a
// thumbnail within its box (in device pixels), a whole picture (box 0)
// within kMaxPicturePixels. Throws Violation otherwise.
QSize checkedSize(const protocol::Answer &answer, int box);

// The pixels of a picture of `size` a helper says it wrote from `offset`
// in `memfd`, copied out: the viewer keeps nothing that the helper can
// still write. Throws Violation when a page of them was never written (a
// hole), or the buffer is too small to hold them there; platform::Error
// when the copy's memory is not there.
QImage takePixels(int memfd, QSize size, qint64 offset = 0);
// Punches the whole of a thumbnail buffer out once its pixels are taken, so
// that the next pictures' pages are holes until the helper writes them.
// Throws platform::Error when it cannot.
void clearBuffer(int memfd);

// Why a helper refused, as text fit to show or log: at most
// kMaxRefusalLength characters, invalid UTF-8 replaced, control and
// formatting characters (bidirectional overrides among them) replaced.
constexpr int kMaxRefusalLength = 200;
QString refusalText(const protocol::Answer &answer);

} // namespace decoding
