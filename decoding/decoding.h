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

// A helper is handed only a picture: a regular, non-empty file (links
// followed), on no pseudo file system such as /proc or /sys, whose first
// bytes are one of the four formats' signatures. Anything else fails here,
// as a picture that cannot be read does, and reaches no helper.

// A thumbnail of the picture at `path`, fitted into `box` x `box` device
// pixels, as 32-bit premultiplied ARGB, orientation applied. Throws
// platform::Error when the file cannot be opened or decoded.
QImage decodeThumbnail(const QString &path, int box);

// Thumbnails of several files, each as decodeThumbnail makes it: small
// files share a trip to a helper. Each comes back in turn, as its picture
// or, when it cannot be opened or decoded, a null picture and why: a file
// that crashes, spins or exhausts its helper costs its own thumbnail alone.
// Throws platform::Error only once the load that asked is cancelled.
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

// A unit of trust: the files of one folder's load. The helpers that decode
// for one tenancy decode for no other, so a file that takes a helper over
// sees nothing of another folder. 0 is the tenancy of decodes made outside
// any scope (tools and tests).
quint64 newTenancy();
// Ends the idle helpers that served `tenancy` (a busy one ends once its
// request returns) and starts fresh ones in their place, ready for the next
// folder. Waits for processes: call it on a worker thread, never the UI's.
void endTenancy(quint64 tenancy);

// While one is alive on a thread, a decode on that thread gives up shortly
// after `cancelled` becomes true, ending its helper if it has to, and is
// made by helpers of `tenancy` only.
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool> &cancelled, quint64 tenancy = 0);
    ~CancelScope();
    CancelScope(const CancelScope &) = delete;
    CancelScope &operator=(const CancelScope &) = delete;

private:
    const std::atomic<bool> *FPrevious;
    quint64 FPreviousTenancy;
};

// For tests: the most CPU time a decode may take before its helper is ended
// (zero: the rule by the bytes the file stores), the process ids of the
// helpers running, of those decoding now, or of those that serve a
// tenancy, and how many files have been handed to helpers so far.
void setDeadlineForTesting(std::chrono::milliseconds deadline);
std::vector<qint64> helperProcessIds(bool busyOnly = false);
std::vector<qint64> helperProcessIdsOf(quint64 tenancy);
qint64 filesHandedOver();
// The tenancy decodes on this thread are made for now.
quint64 currentTenancy();
// For the benchmark: the process that forks the helpers (0 when none runs),
// and the largest resident peak of a helper that has ended, in KB.
qint64 templateProcessId();
qint64 endedHelperPeakKb();

} // namespace decoding
