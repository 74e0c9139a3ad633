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

namespace decoding {

struct Violation {
    const char *what;
};

// Reads the one answer waiting on `socket` (never blocks) for request
// `number`. Closes every descriptor that came with it: answers carry none.
// Throws Violation for a helper gone, a cut, short or long datagram, cut
// control data, any descriptor, another version or request number, or an
// unknown kind.
protocol::Answer readAnswer(int socket, quint32 number);

// The size a Size answer announces, checked against the request: a
// thumbnail within its box (in device pixels), a whole picture (box 0)
// within kMaxPicturePixels. Throws Violation otherwise.
QSize checkedSize(const protocol::Answer &answer, int box);

// The pixels of a picture of `size` a helper says it wrote from the start
// of `memfd`, copied out: the viewer keeps nothing that the helper can still
// write. Throws Violation when a page of them was never written (a hole),
// or the buffer is smaller than they are; platform::Error when the copy's
// memory is not there. With `reuse`, the whole buffer is punched out again,
// so that the next picture's pages are holes until the helper writes them.
QImage takePixels(int memfd, QSize size, bool reuse);

// Why a helper refused, as text fit to show or log: at most
// kMaxRefusalLength characters, invalid UTF-8 replaced, control and
// formatting characters (bidirectional overrides among them) replaced.
constexpr int kMaxRefusalLength = 200;
QString refusalText(const protocol::Answer &answer);

} // namespace decoding
