#include "clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageWriter>
#include <QMimeData>

namespace platform {
namespace {

bool gAvailable = true;

const QString kPng = QStringLiteral("image/png");
const QString kQtImage = QStringLiteral("application/x-qt-image");

// Offers only what is ready: with the image among its formats, Qt would
// offer every format it can write, each encoded on the UI thread when asked.
// This program's own reads still get the image.
class PictureMimeData : public QMimeData {
public:
    explicit PictureMimeData(ClipboardPicture picture) : FPicture(std::move(picture)) {}
    QStringList formats() const override { return FPicture.png.isEmpty() ? QStringList() : QStringList{kPng}; }
    bool hasFormat(const QString &mimeType) const override { return formats().contains(mimeType); }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override
    {
        if (mimeType == kQtImage)
            return FPicture.image;
        if (mimeType == kPng && !FPicture.png.isEmpty())
            return FPicture.png;
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    const ClipboardPicture FPicture;
};

} // namespace

bool clipboardAvailable() { return gAvailable && QGuiApplication::clipboard() != nullptr; }

ClipboardPicture prepareForClipboard(QImage image)
{
    ClipboardPicture picture{std::move(image), {}};
    QBuffer buffer(&picture.png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // The fastest deflate level that still packs (quality 80 is zlib's 1):
    // a 75-megapixel photo is ready in seconds rather than half a minute.
    writer.setQuality(80);
    if (!writer.write(picture.image))
        picture.png.clear(); // offered within this program only
    return picture;
}

void putOnClipboard(ClipboardPicture picture)
{
    QGuiApplication::clipboard()->setMimeData(new PictureMimeData(std::move(picture)));
}

void setClipboardAvailable(bool available) { gAvailable = available; }

} // namespace platform
