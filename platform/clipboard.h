#pragma once
#include <QByteArray>
#include <QImage>

namespace platform {

// Whether the system offers a clipboard to put pictures on.
bool clipboardAvailable();

// A picture with every form the clipboard offers it in, made beforehand:
// another program's paste asks for one of them on the UI thread, where
// encoding a large picture would freeze the window for seconds.
struct ClipboardPicture {
    QImage image;
    QByteArray png;
};
// Slow for a large picture: for a worker thread. The PNG holds the picture
// pixel for pixel.
ClipboardPicture prepareForClipboard(QImage image);
// On the UI thread; offers the picture as image/png to other programs and
// as the image itself within this one.
void putOnClipboard(ClipboardPicture picture);

// Lets tests take the clipboard service away.
void setClipboardAvailable(bool available);

} // namespace platform
