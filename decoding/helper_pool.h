#pragma once
// The decoder helper processes: one more than the cores for thumbnails and
// one for whole pictures, started when first needed and replaced when one
// fails. A thumbnail helper serves one tenancy (one folder's load) and at
// most kFilesPerHelper files; the whole-picture helper serves one picture.
// A request is the unit of trust below that: its files are in one process
// at once, so it holds at most protocol::kMaxBatch small files.
#include "answer_check.h"
#include "error.h"
#include "picture.h"

#include <QImage>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <time.h>

#include <sys/types.h>

namespace decoding {

class HelperPool {
public:
    static HelperPool &instance();
    static int thumbnailHelperCount();

    // Decodes the whole picture in the open file `fd`, which stores
    // `storedBytes`, in a helper of its own (see protocol.h). Waits for the
    // helper first. Throws platform::Error on any failure.
    QImage decodeWhole(int fd, qint64 storedBytes, PictureFormat nameFormat, const std::atomic<bool> *cancelled);

    struct ThumbnailFile {
        int fd;
        qint64 size;   // as the file says
        qint64 stored; // what it really holds, holes left out: its time comes from this
        PictureFormat nameFormat;
    };
    struct ThumbnailResult {
        QImage image; // null: none, for `error`
        QString error;
    };
    // Thumbnails of open files, each file's own result in turn, from
    // helpers of `tenancy`. Small files share a request. When a request
    // fails as a whole (its helper crashed, hung or broke the protocol),
    // each of its files is asked for again alone, so that only the one to
    // blame fails. Throws platform::Error only once cancelled.
    std::vector<ThumbnailResult> decodeThumbnails(const std::vector<ThumbnailFile> &files, int box,
                                                  const std::atomic<bool> *cancelled, quint64 tenancy);
    // See decoding::endTenancy.
    void endTenancy(quint64 tenancy);

    void setDeadline(std::chrono::milliseconds deadline) { FDeadline = deadline; }
    std::vector<qint64> processIds(bool busyOnly);
    std::vector<qint64> processIdsOf(quint64 tenancy);
    qint64 filesHandedOver() const { return FHandedOver.load(); }
    pid_t templateProcessId();
    // The largest resident peak of a helper that has ended.
    qint64 endedHelperPeakKb() const { return FEndedPeakKb.load(); }

    // Files one helper decodes before a fresh one takes its place: what a
    // file that takes a helper over can see of its folder's later files.
    static constexpr int kFilesPerHelper = 1000;

private:
    // A helper no tenancy has used yet.
    static constexpr quint64 kFresh = ~quint64(0);
    struct Helper {
        pid_t pid = 0;
        int pidfd = -1;
        int socket = -1;
        bool busy = false;
        quint64 tenancy = kFresh;
        int files = 0; // handed to it so far
        bool retire = false; // its tenancy ended while it was busy
        // The thumbnail buffer this helper was given, and its size.
        int buffer = -1;
        qint64 bufferBytes = 0;
    };
    HelperPool();
    // Throws once `cancelled` is set, and sends nothing then. A thumbnail
    // helper of `tenancy` first, then a fresh one, then any other.
    int acquire(bool whole, const std::atomic<bool> *cancelled, quint64 tenancy = kFresh);
    void release(int slot);
    // One request of files[first, first + count), results into `results`.
    void askGroup(const std::vector<ThumbnailFile> &files, size_t first, size_t count, int box,
                  const std::atomic<bool> *cancelled, quint64 tenancy, std::vector<ThumbnailResult> &results);
    // A fresh helper in the slot, forked from the template.
    void start(Helper &helper);
    void end(Helper &helper);
    void startTemplate();
    void endTemplate();
    void recordPeak(pid_t pid);
    void dropBuffer(Helper &helper);
    // Before a request of `files` files for `tenancy`: a helper in the
    // slot that has served no other tenancy, has room for them, and has
    // said nothing out of turn; otherwise a fresh one. Throws once
    // cancelled, and sends nothing then. The request marks the helper as
    // its tenancy's once sent.
    void prepare(Helper &helper, const std::atomic<bool> *cancelled, quint64 tenancy, int files);
    // Ends the helper that let us down, which is not asked again.
    platform::Error fail(Helper &helper, const QString &why);
    platform::Error violated(Helper &helper, const Violation &v);
    // Sends by `send`; a helper gone since the look before gets one fresh try.
    void sendOrRestart(Helper &helper, const std::function<bool()> &send);
    // Waits for a helper's next answer within its request's time.
    class Wait {
    public:
        Wait(HelperPool &pool, Helper &helper, bool whole, const std::atomic<bool> *cancelled,
             std::chrono::milliseconds deadline);
        void forAnswer();

    private:
        HelperPool &FPool;
        Helper &FHelper;
        const bool FWhole;
        const std::atomic<bool> *const FCancelled;
        const std::chrono::milliseconds FDeadline;
        const std::chrono::steady_clock::time_point FStarted;
        clockid_t FCpuClock{};
        const bool FHasCpuClock;
        const std::chrono::milliseconds FCpuAtStart;
        std::optional<std::chrono::steady_clock::time_point> FCancelSeen;
    };
    std::vector<ThumbnailResult> askThumbnails(Helper &helper, const ThumbnailFile *files, int count, int box,
                                               const std::atomic<bool> *cancelled, quint64 tenancy,
                                               std::chrono::milliseconds deadline);
    QImage askWhole(Helper &helper, int fd, PictureFormat nameFormat, const std::atomic<bool> *cancelled,
                    std::chrono::milliseconds deadline);

    std::mutex FMutex;
    std::condition_variable FFree;
    std::vector<Helper> FHelpers; // the last one only for whole pictures
    // Decodes waiting for a free helper of either kind.
    std::atomic<int> FWaitingThumbnail = 0, FWaitingWhole = 0;
    std::atomic<std::chrono::milliseconds> FDeadline{std::chrono::milliseconds(0)};
    std::atomic<quint32> FNumber{0}; // of the last request sent
    std::atomic<qint64> FHandedOver{0};
    // The process that forks the helpers: the viewer's child.
    struct Template {
        pid_t pid = 0;
        int socket = -1;
    };
    std::mutex FTemplateMutex;
    Template FTemplate;
    std::atomic<qint64> FEndedPeakKb{0};
};

} // namespace decoding
