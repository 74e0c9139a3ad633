/*
 * Runs the helper that mounts the source folder over FUSE and keeps the reason in FWhy whenever no
 * mount results. The constructor gives up early if no helper was built or /dev/fuse cannot be
 * opened. It then polls for up to ten seconds until the mount point's device changes. hold()
 * creates or deletes the ".hold" file that the helper checks.
 */
#include "slow_share.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

dev_t deviceOf(const QString &path)
{
    struct stat st{};
    // A failed stat yields 0, so callers treat 0 as not mounted.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(0);
}

} // namespace

TSlowShare::TSlowShare(const QString &source, const QString &mountPoint, int listMs, int lookupMs)
    : FSource(source), FMountPoint(mountPoint)
{
    const QString program = QStringLiteral(FOTRA_SLOWFS);
    if (program.isEmpty()) {
        FWhy = QStringLiteral("built without libfuse3 (scripts/test.sh installs it)");
        return;
    }
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        FWhy = QStringLiteral("/dev/fuse cannot be used here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    ::close(fuse);
    // The parent's device, taken before the start, is what a mount point without a mount shows.
    const dev_t before = deviceOf(mountPoint + QStringLiteral("/.."));
    FProcess.setProcessChannelMode(QProcess::MergedChannels);
    FProcess.start(program, {source, mountPoint, QStringLiteral("--list-ms"), QString::number(listMs),
                             QStringLiteral("--lookup-ms"), QString::number(lookupMs)});
    // The mount point's own device changes once the share is up.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && FProcess.state() != QProcess::NotRunning) {
        if (deviceOf(mountPoint) != before && deviceOf(mountPoint) != 0) {
            FMounted = true;
            return;
        }
        QThread::msleep(10);
    }
    FWhy = QStringLiteral("FUSE mount failed: ") + QString::fromLocal8Bit(FProcess.readAll()).trimmed();
    FProcess.kill();
    FProcess.waitForFinished();
}

TSlowShare::~TSlowShare()
{
    if (FProcess.state() == QProcess::NotRunning)
        return;
    // Releasing the hold first lets calls stuck in hung paths return, so the helper can exit.
    hold(false);
    FProcess.terminate(); // unmounts
    if (!FProcess.waitForFinished(10000)) {
        ::umount2(QFile::encodeName(FMountPoint).constData(), MNT_DETACH);
        FProcess.kill();
        FProcess.waitForFinished();
    }
}

void TSlowShare::hold(bool on)
{
    const QString path = FSource + QStringLiteral("/.hold");
    if (on) {
        QFile file(path);
        // Opening write-only creates the file; only its existence matters.
        file.open(QIODevice::WriteOnly);
    } else {
        QFile::remove(path);
    }
}
