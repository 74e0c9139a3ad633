#pragma once
// The decoder helper processes: one more than the cores for thumbnails and
// one kept for whole pictures, started when first needed and replaced when
// one fails.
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

    // Decodes the whole picture in the open file `fd` of `fileSize` bytes in
    // a helper (see protocol.h). Waits for a free helper first. Throws
    // platform::Error on any failure.
    QImage decodeWhole(int fd, qint64 fileSize, PictureFormat nameFormat, const std::atomic<bool> *cancelled);

    struct ThumbnailFile {
        int fd;
        qint64 size;
        PictureFormat nameFormat;
    };
    struct ThumbnailResult {
        QImage image; // null: none, for `error`
        QString error;
    };
    // Thumbnails of 1 to protocol::kMaxBatch open files in one round trip
    // to a helper, each file's own result in turn. Throws platform::Error
    // only once cancelled. When the request fails as a whole (its helper
    // crashed, hung or broke the protocol), each file is asked for again
    // alone, so that only the one to blame fails.
    std::vector<ThumbnailResult> decodeThumbnails(const std::vector<ThumbnailFile> &files, int box,
                                                  const std::atomic<bool> *cancelled);

    void setDeadline(std::chrono::milliseconds deadline) { FDeadline = deadline; }
    std::vector<qint64> processIds(bool busyOnly);

private:
    struct Helper {
        pid_t pid = 0;
        int socket = -1;
        bool busy = false;
        // The thumbnail buffer this helper was given, and its size.
        int buffer = -1;
        qint64 bufferBytes = 0;
    };
    HelperPool();
    // Throws once `cancelled` is set, and sends nothing then.
    int acquire(bool whole, const std::atomic<bool> *cancelled);
    void release(int slot);
    void start(Helper &helper);
    void end(Helper &helper);
    void dropBuffer(Helper &helper);
    // Before a request: a helper in the slot, fresh when the last one said
    // something out of turn. Throws once cancelled, and sends nothing then.
    void prepare(Helper &helper, const std::atomic<bool> *cancelled);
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
    std::vector<ThumbnailResult> askThumbnails(Helper &helper, const std::vector<ThumbnailFile> &files, int box,
                                               const std::atomic<bool> *cancelled, std::chrono::milliseconds deadline);
    QImage askWhole(Helper &helper, int fd, PictureFormat nameFormat, const std::atomic<bool> *cancelled,
                    std::chrono::milliseconds deadline);

    std::mutex FMutex;
    std::condition_variable FFree;
    std::vector<Helper> FHelpers; // the last one only for whole pictures
    // Decodes waiting for a free helper of either kind.
    std::atomic<int> FWaitingThumbnail = 0, FWaitingWhole = 0;
    std::atomic<std::chrono::milliseconds> FDeadline{std::chrono::milliseconds(0)};
    std::atomic<quint32> FNumber{0}; // of the last request sent
};

} // namespace decoding
