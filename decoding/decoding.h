#pragma once
// Picture decoding as the viewer asks for it. The viewer opens the file; a
// helper process of its own decodes it in a sandbox and hands the pixels
// back. A helper that crashes, runs out of memory or takes too long costs
// that one picture, never the viewer.
#include "error.h"
#include "picture.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <vector>

namespace decoding {

// A thumbnail of the picture at `path`, fitted into `box` x `box` device
// pixels, as 32-bit premultiplied ARGB, orientation applied. Throws
// platform::Error when the file cannot be opened or decoded.
QImage decodeThumbnail(const QString &path, int box);

// Thumbnails of several files, each as decodeThumbnail makes it: small
// files share a trip to a helper. Each comes back in turn, as its picture
// or, when it cannot be opened or decoded, a null picture and why. Throws
// platform::Error only once the load that asked is cancelled.
struct ThumbnailOutcome {
    QImage image;
    QString error;
};
std::vector<ThumbnailOutcome> decodeThumbnails(const QStringList &paths, int box);

// The whole picture at its full size (orientation applied). Throws
// platform::Error with the texts the user sees when the file cannot be
// opened or decoded.
QImage decodeWhole(const QString &path);

// How many thumbnails are decoded at once: one more than the cores.
int thumbnailHelperCount();

// While one is alive on a thread, a decode on that thread gives up shortly
// after `cancelled` becomes true, ending its helper if it has to.
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool> &cancelled);
    ~CancelScope();
    CancelScope(const CancelScope &) = delete;
    CancelScope &operator=(const CancelScope &) = delete;

private:
    const std::atomic<bool> *FPrevious;
};

// For tests: the most CPU time a decode may take before its helper is ended
// (zero: the rule by file size), and the process ids of the helpers
// running, or of those decoding now.
void setDeadlineForTesting(std::chrono::milliseconds deadline);
std::vector<qint64> helperProcessIds(bool busyOnly = false);

} // namespace decoding
