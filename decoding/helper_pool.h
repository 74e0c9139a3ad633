#pragma once
// The decoder helper processes: one more than the cores for thumbnails and
// one kept for whole pictures, started when first needed and replaced when
// one fails.
#include "picture.h"

#include <QImage>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <sys/types.h>

namespace decoding {

class HelperPool {
public:
    static HelperPool &instance();
    static int thumbnailHelperCount();

    // Decodes the open file `fd` of `fileSize` bytes in a helper (see
    // protocol.h). Waits for a free helper first. Throws platform::Error on
    // any failure.
    QImage decode(int fd, qint64 fileSize, int box, PictureFormat nameFormat, const std::atomic<bool> *cancelled);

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
    QImage ask(Helper &helper, int fd, int box, PictureFormat nameFormat, const std::atomic<bool> *cancelled,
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
