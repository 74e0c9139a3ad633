// Speed and memory of the viewer at scale, offscreen. Drives the real
// TThumbnails (and the real TForm1 for the folder listing) and prints
// "name: value" lines; the reference decodes run in the same invocation so
// that the ratios are what is quoted. See README.md, "Benchmarks".
#include "Application.h"
#include "CaptionLabel.h"
#include "ThumbnailCache.h"
#include "Thumbnails.h"
#include "Unit1.h"
#include "bench_input.h"
#include "codec.h"
#include "decoding.h"
#include "error.h"
#include "progress_bar.h"
#include "slow_share.h"
#include "vert_scroll_box.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImageWriter>
#include <QMimeData>
#include <QTemporaryDir>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMap>
#include <QPaintEvent>
#include <QProcess>
#include <QScrollBar>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double ms(qint64 ns) { return double(ns) / 1e6; }

void print(const char *name, const QString &value)
{
    std::printf("%s: %s\n", name, qPrintable(value));
    std::fflush(stdout);
}
void print(const QString &name, double value, int decimals = 2) { print(qPrintable(name), QString::number(value, 'f', decimals)); }
void print(const QString &name, qint64 value) { print(qPrintable(name), QString::number(value)); }

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())));
    return v[i];
}

qint64 statusKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    return -1;
}

// CPU time of this process (every thread), of its waited-for children, or
// of the calling thread (RUSAGE_THREAD).
double cpuMs(int who = RUSAGE_SELF)
{
    rusage u{};
    getrusage(who, &u);
    const auto t = [](timeval v) { return double(v.tv_sec) * 1000.0 + double(v.tv_usec) / 1000.0; };
    return t(u.ru_utime) + t(u.ru_stime);
}

// A field of /proc/PID/stat, counted from 1 as proc(5) does.
qint64 statField(qint64 pid, int field)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // The command name may hold blanks; the fields after it start at field 3.
    const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return rest.value(field - 3).toLongLong();
}

qint64 statusKbOf(qint64 pid, const char *field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    return 0;
}

// The whole program's CPU time: the viewer, the template that forks the
// decoder helpers, and the helpers, those still running and those ended (a
// load's helpers end with it; the template reaps them).
double programCpuMs()
{
    static const double msPerTick = 1000.0 / double(::sysconf(_SC_CLK_TCK));
    double total = cpuMs() + cpuMs(RUSAGE_CHILDREN);
    if (const qint64 pid = decoding::templateProcessId())
        total += double(statField(pid, 14) + statField(pid, 15) + statField(pid, 16) + statField(pid, 17)) * msPerTick;
    for (const qint64 pid : decoding::helperProcessIds()) {
        // The scheduler's own count, in nanoseconds, of every thread: the
        // clock ticks of /proc/PID/stat are 10 ms, 100 us per file of a
        // load of 100 small files.
        double ns = 0;
        bool counted = false;
        const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
        for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile f(tasks + u'/' + tid + QStringLiteral("/schedstat"));
            if (f.open(QIODevice::ReadOnly)) {
                ns += f.readAll().split(' ').value(0).toDouble();
                counted = true;
            }
        }
        total += counted ? ns / 1e6 : double(statField(pid, 14) + statField(pid, 15)) * msPerTick;
    }
    return total;
}

// The whole program's peak resident memory, counted high: the viewer's peak
// plus the template's and each helper's, as if all peaks came at once.
// Helpers that ended (a load's end with it) count as many times as there
// are helpers, each at the largest peak of them.
qint64 programPeakKb()
{
    qint64 running = 0;
    for (const qint64 pid : decoding::helperProcessIds())
        running += statusKbOf(pid, "VmHWM:");
    const qint64 ended = decoding::endedHelperPeakKb() * (decoding::thumbnailHelperCount() + 1);
    const qint64 pid = decoding::templateProcessId();
    return statusKb("VmHWM:") + (pid ? statusKbOf(pid, "VmHWM:") : 0) + std::max(running, ended);
}

// Until the loading threads are idle: a load's last one ends its helpers
// and starts fresh ones, work the load's CPU time includes.
void waitForLoadThreads()
{
    while (TThumbnails::LoadThreads().activeThreadCount() > 0)
        QThread::msleep(1);
}

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(u' ', 0, 2) : QString();
}

QString cpuModel()
{
    QFile f(QStringLiteral("/proc/cpuinfo"));
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("model name"))
                return QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
    return QStringLiteral("unknown");
}

// Times each event the UI thread handles (outermost deliveries only), so that
// a long gap can be put down to what ran in it.
class TBenchApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool Recording = false;
    struct Longest {
        double ms = 0;
        QString what;
    };
    std::vector<Longest> Top; // the longest few, longest first

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!Recording || FDepth > 0 || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        ++FDepth;
        QElapsedTimer clock;
        clock.start();
        const int type = event->type();
        // Read before: a single-shot timer deletes itself in its event.
        const char *className = receiver->metaObject()->className();
        const bool result = QApplication::notify(receiver, event);
        --FDepth;
        const double t = ms(clock.nsecsElapsed());
        if (Top.size() < 5 || t > Top.back().ms) {
            const QString what = QStringLiteral("%1 to %2").arg(type).arg(QString::fromLatin1(className));
            Top.push_back({t, what});
            std::sort(Top.begin(), Top.end(), [](const Longest &a, const Longest &b) { return a.ms > b.ms; });
            if (Top.size() > 5)
                Top.pop_back();
        }
        return result;
    }

private:
    int FDepth = 0;
};

TBenchApplication *benchApp() { return static_cast<TBenchApplication *>(qApp); }

// The view as the window holds it, with the hand-overs and paints timed.
class TBenchThumbnails : public TThumbnails {
public:
    using TThumbnails::TThumbnails;
    QElapsedTimer Clock;
    std::vector<qint64> Repaints; // ns since the clock started
    std::vector<qint64> Paints;   // paints that drew at least one entry
    using TThumbnails::Repaint;   // for the paint figure

protected:
    void Repaint() override
    {
        Repaints.push_back(Clock.nsecsElapsed());
        TThumbnails::Repaint();
    }
    void paintEvent(QPaintEvent *event) override
    {
        PaintStartNs = Clock.nsecsElapsed();
        TThumbnails::paintEvent(event);
        PaintEndNs = Clock.nsecsElapsed();
        if (Count() > 0)
            Paints.push_back(PaintEndNs);
    }

public:
    qint64 PaintStartNs = 0, PaintEndNs = 0;
};

// The right-hand side of the window: the scroll box with the view, and the
// progress bar the load moves, the way TForm1 wires them.
class THost : public QWidget {
public:
    THost()
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        Box = new platform::VertScrollBox(this);
        View = new TBenchThumbnails;
        View->resize(737, 531);
        View->SetMinHeight(531);
        Box->setWidget(View);
        Progress = new platform::ProgressBar(this);
        layout->addWidget(Box, 1);
        layout->addWidget(Progress);
        View->SetOnLoadFile([this](QObject *, int32_t cnt) { Progress->SetValue(cnt == Progress->Max() ? 0 : cnt); });
        resize(749, 560);
        show();
        QCoreApplication::processEvents();
    }
    platform::VertScrollBox *Box;
    TBenchThumbnails *View;
    platform::ProgressBar *Progress;
};

struct LoadFigures {
    double wallMs = 0;     // Execute to the last repaint hand-over
    double lastPaintMs = 0; // Execute to the paint after it
    double firstRepaintMs = 0;
    double firstPaintMs = 0;
    double gapMaxMs = 0;
    double gapP99Ms = 0;
    double cpuMs = 0;      // the viewer and its decoder helpers during the load
    double uiCpuMs = 0;    // of that, the UI thread's
    double helpersCpuMs = 0; // and the helpers'
    QString longestEvents; // what the UI thread spent its longest stretches on
    qint64 thumbBytes = 0;
    int bitmaps = 0;
    int paints = 0; // of the view, while it held entries
};

void waitUntilIdle(THost &host)
{
    while (host.View->IsLoading())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
}

// Every figure but those of a folder shown again is of a first load: the
// thumbnails kept from an earlier run go first, unless `keep`.
LoadFigures runLoad(THost &host, const QStringList &files, int size, bool keep = false)
{
    TBenchThumbnails *view = host.View;
    if (!keep)
        TThumbnailCache::Instance().Clear();
    if (view->ThumbnailSize() != size) {
        view->Files().clear();
        view->SetThumbnailSize(size);
        waitUntilIdle(host);
    }
    view->Files() = files;
    view->Repaints.clear();
    view->Paints.clear();
    host.Progress->SetValue(0);
    host.Progress->SetMax(int(files.size()));

    std::vector<qint64> ticks;
    ticks.reserve(size_t(files.size()) * 200 + 1000);
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] { ticks.push_back(view->Clock.nsecsElapsed()); });

    const double cpu0 = programCpuMs(), ui0 = cpuMs(RUSAGE_THREAD), helpers0 = programCpuMs() - cpuMs();
    benchApp()->Top.clear();
    benchApp()->Recording = true;
    view->Clock.start();
    timer.start();
    ticks.push_back(0);
    view->Execute();
    host.Box->RealignAndScrollToTop();
    while (view->IsLoading())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The paint after the last repaint, when that repaint changed something
    // in sight: a repaint marks only what changed, so a view full before the
    // load's end has nothing left to paint then.
    QCoreApplication::processEvents(); // the paint it asked for, if any
    timer.stop();
    benchApp()->Recording = false;
    waitForLoadThreads();

    LoadFigures f;
    for (const auto &l : benchApp()->Top)
        f.longestEvents += QStringLiteral("%1 ms (event %2); ").arg(l.ms, 0, 'f', 2).arg(l.what);
    f.cpuMs = programCpuMs() - cpu0;
    f.uiCpuMs = cpuMs(RUSAGE_THREAD) - ui0;
    f.helpersCpuMs = programCpuMs() - cpuMs() - helpers0;
    f.wallMs = ms(view->Repaints.back());
    f.lastPaintMs = !view->Paints.empty() && view->Paints.back() >= view->Repaints.back() ? ms(view->Paints.back()) : f.wallMs;
    f.firstRepaintMs = ms(view->Repaints.front());
    f.firstPaintMs = view->Paints.empty() ? 0 : ms(view->Paints.front());
    f.paints = int(view->Paints.size());
    std::vector<double> gaps;
    for (size_t i = 1; i < ticks.size(); ++i)
        if (ticks[i - 1] < view->Repaints.back())
            gaps.push_back(ms(ticks[i] - ticks[i - 1]));
    f.gapMaxMs = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
    f.gapP99Ms = percentile(gaps, 99);
    // What the bitmaps take as pixels, read without decoding compact ones.
    f.thumbBytes = view->Bitmaps().FullBytes();
    for (const TBitmapSize &b : view->Bitmaps().Sizes())
        f.bitmaps += b.Present ? 1 : 0;
    return f;
}

// The floor: a plain scaled decode of the same files with the same size rule.
struct Timing {
    double wallMs = 0;
    double cpuMs = 0;
    double uiCpuMs = 0;      // the UI thread's share, where known
    double helpersCpuMs = 0; // the decoder helpers' share, where known
};

Timing floorDecode(const QStringList &files, int size, int threads)
{
    const double cpu0 = cpuMs();
    std::atomic<int> next = 0;
    std::atomic<qint64> sink = 0;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i; (i = next++) < int(files.size());) {
                QImageReader reader(files[i]);
                const QSize stored = reader.size();
                const QSize target = decoding::fitIntoBox(stored, size);
                if (target != stored)
                    reader.setScaledSize(target);
                const QImage image = reader.read();
                sink += image.width();
            }
        });
    for (auto &t : pool)
        t.join();
    return {ms(clock.nsecsElapsed()), cpuMs() - cpu0};
}

// Wall time and CPU per file of runs of a load beside the plain decode's.
void printAgainstFloor(const QString &p, const std::vector<double> &wall, const std::vector<double> &floorWall,
                       const std::vector<double> &cpu, const std::vector<double> &floorCpu)
{
    print(p + "us_per_file", median(wall), 1);
    print(p + "floor_us_per_file", median(floorWall), 1);
    print(p + "ratio_to_floor", median(wall) / median(floorWall), 3);
    print(p + "cpu_us_per_file", median(cpu), 1);
    print(p + "floor_cpu_us_per_file", median(floorCpu), 1);
    print(p + "cpu_ratio_to_floor", median(cpu) / median(floorCpu), 3);
}

// vipsthumbnail on the same files: `processes` processes, each given an equal
// share of the files, all started at once.
Timing vipsRun(const QStringList &files, int size, const QString &outDir, int processes)
{
    const double cpu0 = cpuMs(RUSAGE_CHILDREN);
    QDir(outDir).removeRecursively();
    QDir().mkpath(outDir);
    std::vector<std::unique_ptr<QProcess>> running;
    QElapsedTimer clock;
    clock.start();
    for (int p = 0; p < processes; ++p) {
        QStringList args{QStringLiteral("-s"), QStringLiteral("%1x%1").arg(size), QStringLiteral("-o"),
                         outDir + QStringLiteral("/%s.jpg")};
        for (int i = p; i < files.size(); i += processes)
            args << files[i];
        auto proc = std::make_unique<QProcess>();
        proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc->start(QStringLiteral("vipsthumbnail"), args);
        running.push_back(std::move(proc));
    }
    bool ok = true;
    for (auto &proc : running) {
        proc->waitForFinished(-1);
        ok = ok && proc->exitStatus() == QProcess::NormalExit && proc->exitCode() == 0;
    }
    const double wall = ms(clock.nsecsElapsed());
    if (!ok)
        std::fprintf(stderr, "vipsthumbnail failed\n");
    return {ok ? wall : -1, cpuMs(RUSAGE_CHILDREN) - cpu0};
}

QStringList pictureFiles(const QString &folder)
{
    QStringList out;
    const QStringList names = QDir(folder).entryList(QDir::Files, QDir::Name);
    for (const QString &n : names)
        if (TThumbnails::IsImageFile(n))
            out << QDir(folder).filePath(n);
    return out;
}

// Figures of one set of files at one size: ours, the floor, vipsthumbnail.
// The runs alternate, so that whatever else the machine does falls on all of
// them alike; each figure is the median of its runs.
double loadFigures(const QString &tag, const QStringList &files, int size, int reps, bool vips, const QString &work)
{
    const int cores = QThread::idealThreadCount();
    THost host;
    std::vector<double> ours, oursCpu, floorAll, floorAllCpu, vipsPar, vipsParCpu, vipsOne;
    std::vector<LoadFigures> runs;
    const QString loadBefore = loadAverage();
    const Timing floorOne = floorDecode(files, size, 1);
    const QString vipsOut = work + QStringLiteral("/vips-out");
    for (int r = 0; r < reps; ++r) {
        const Timing fl = floorDecode(files, size, cores);
        floorAll.push_back(fl.wallMs);
        floorAllCpu.push_back(fl.cpuMs);
        runs.push_back(runLoad(host, files, size));
        ours.push_back(runs.back().wallMs);
        oursCpu.push_back(runs.back().cpuMs);
        if (vips) {
            const Timing v = vipsRun(files, size, vipsOut, cores);
            vipsPar.push_back(v.wallMs);
            vipsParCpu.push_back(v.cpuMs);
        }
    }
    if (vips)
        vipsOne.push_back(vipsRun(files, size, vipsOut, 1).wallMs);
    // The run with the median wall time speaks for the UI figures.
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return runs[a].wallMs < runs[b].wallMs; });
    const LoadFigures &mid = runs[order[order.size() / 2]];
    const double wall = median(ours), floorMs = median(floorAll);
    const QString p = QStringLiteral("%1_%2_").arg(tag).arg(size);
    print(qPrintable(p + "loadavg_before"), loadBefore);
    print(p + "files", qint64(files.size()));
    print(p + "bitmaps", qint64(mid.bitmaps));
    if (mid.bitmaps < files.size())
        print(qPrintable(p + "warning"), QStringLiteral("%1 of %2 files gave no thumbnail: the figures are not those of a full load")
                                             .arg(files.size() - mid.bitmaps)
                                             .arg(files.size()));
    print(p + "runs", qint64(reps));
    print(p + "load_wall_ms", wall, 1);
    print(p + "load_files_per_s", files.size() / (wall / 1000.0), 1);
    print(p + "load_cpu_ms", median(oursCpu), 1);
    print(p + "load_last_paint_ms", mid.lastPaintMs, 1);
    print(p + "floor_1thread_ms", floorOne.wallMs, 1);
    print(p + "floor_allcores_ms", floorMs, 1);
    print(p + "floor_allcores_cpu_ms", median(floorAllCpu), 1);
    print(p + "floor_allcores_speedup", floorOne.wallMs / floorMs, 2);
    print(p + "ratio_to_floor", wall / floorMs, 3);
    print(p + "cpu_ratio_to_floor", median(oursCpu) / median(floorAllCpu), 3);
    // The share of the load's time the cores are busy: CPU / (wall x cores).
    print(p + "cores_busy", median(oursCpu) / (wall * cores), 3);
    print(p + "floor_cores_busy", median(floorAllCpu) / (floorMs * cores), 3);
    if (vips && !vipsPar.empty() && vipsPar.front() > 0) {
        const double v = median(vipsPar);
        print(p + "vipsthumbnail_parallel_ms", v, 1);
        print(p + "vipsthumbnail_parallel_cpu_ms", median(vipsParCpu), 1);
        print(p + "vipsthumbnail_1process_ms", vipsOne.front(), 1);
        print(p + "speedup_over_vipsthumbnail_parallel", v / wall, 2);
        print(p + "speedup_over_vipsthumbnail_1process", vipsOne.front() / wall, 2);
        print(p + "floor_speedup_over_vipsthumbnail_parallel", v / floorMs, 2);
    }
    print(p + "first_repaint_ms", mid.firstRepaintMs, 1);
    print(p + "first_paint_ms", mid.firstPaintMs, 1);
    print(p + "ui_gap_max_ms", mid.gapMaxMs, 2);
    print(p + "ui_gap_p99_ms", mid.gapP99Ms, 2);
    print(qPrintable(p + "ui_longest_events"), mid.longestEvents);
    print(p + "thumbnail_mb", double(mid.thumbBytes) / (1 << 20), 1);
    print(qPrintable(p + "loadavg_after"), loadAverage());
    return wall;
}

// A folder shown again: first load, another folder (of one file), then this one
// again, alternating run by run; and what the whole program holds then.
void againFigures(const QString &tag, const QStringList &files, int size, int reps)
{
    THost host;
    std::vector<double> first, firstCpu, again, againCpu;
    for (int r = 0; r < reps; ++r) {
        const LoadFigures a = runLoad(host, files, size);
        first.push_back(a.wallMs);
        firstCpu.push_back(a.cpuMs);
        runLoad(host, files.mid(0, 1), size, true); // a load of none paints nothing to wait for
        TThumbnailCache::Instance().WaitForCompaction();
        const LoadFigures b = runLoad(host, files, size, true);
        again.push_back(b.wallMs);
        againCpu.push_back(b.cpuMs);
    }
    const TThumbnailCache::TStats cache = TThumbnailCache::Instance().Stats();
    qint64 rssKb = statusKb("VmRSS:");
    for (const qint64 pid : decoding::helperProcessIds())
        rssKb += statusKbOf(pid, "VmRSS:");
    const QString p = QStringLiteral("again_%1_%2_").arg(tag).arg(size);
    print(p + "files", qint64(files.size()));
    print(p + "runs", qint64(reps));
    print(p + "first_ms", median(first), 1);
    print(p + "again_ms", median(again), 1);
    print(p + "again_ratio", median(again) / median(first), 3);
    print(p + "first_cpu_ms", median(firstCpu), 1);
    print(p + "again_cpu_ms", median(againCpu), 1);
    print(p + "cache_entries", cache.Entries);
    print(p + "cache_pixel_mb", double(cache.PixelBytes) / (1 << 20), 1);
    print(p + "cache_compact_mb", double(cache.CompactBytes) / (1 << 20), 1);
    print(p + "program_rss_mb", double(rssKb) / 1024, 1);
    print(p + "program_peak_rss_mb", double(programPeakKb()) / 1024, 1);
}

double psnr(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return 0;
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int dr = qRed(p[col]) - qRed(q[col]), dg = qGreen(p[col]) - qGreen(q[col]),
                      db = qBlue(p[col]) - qBlue(q[col]);
            sum += dr * dr + dg * dg + db * db;
        }
    }
    const double mse = sum / (3.0 * x.width() * x.height());
    return mse == 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
}

// What the thumbnails give up and what they read: the worst PSNR of each
// thumbnail against the whole picture scaled down by the same rule, and
// the share of the file its decode read. Decoded in this process with the
// codecs the helpers run, on every core; not timed.
void qualityFigures(const QString &tag, const QStringList &files, const std::vector<int> &sizes)
{
    std::vector<double> worst(sizes.size(), 100);
    std::vector<std::vector<double>> all(sizes.size());
    std::vector<qint64> read(sizes.size(), 0);
    qint64 total = 0;
    int failed = 0;
    std::mutex lock;
    std::atomic<int> next = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < QThread::idealThreadCount(); ++t)
        pool.emplace_back([&] {
            for (int i; (i = next++) < int(files.size());) {
                const int fd = ::open(QFile::encodeName(files[i]).constData(), O_RDONLY | O_CLOEXEC);
                try {
                    const QImage whole = decoding::decodeFile(fd, 0, decoding::PictureFormat::Jpeg);
                    for (size_t s = 0; s < sizes.size(); ++s) {
                        const QImage thumb = decoding::decodeFile(fd, sizes[s], decoding::PictureFormat::Jpeg);
                        const qint64 upTo = ::lseek(fd, 0, SEEK_CUR);
                        const double db = psnr(thumb, decoding::fitImage(whole, sizes[s]));
                        const std::lock_guard<std::mutex> hold(lock);
                        worst[s] = std::min(worst[s], db);
                        all[s].push_back(db);
                        read[s] += upTo;
                    }
                    const std::lock_guard<std::mutex> hold(lock);
                    total += decoding::fileSize(fd);
                } catch (const platform::Error &) {
                    const std::lock_guard<std::mutex> hold(lock);
                    ++failed;
                }
                ::close(fd);
            }
        });
    for (auto &t : pool)
        t.join();
    for (size_t s = 0; s < sizes.size(); ++s) {
        const QString p = QStringLiteral("%1_%2_").arg(tag).arg(sizes[s]);
        print(p + "psnr_worst_db", worst[s], 2);
        print(p + "psnr_median_db", median(all[s]), 2);
        print(p + "thumbnail_read_share", total > 0 ? double(read[s]) / double(total) : 0.0, 3);
        print(p + "thumbnail_read_mean_kb", files.isEmpty() ? 0.0 : double(read[s]) / files.size() / 1024, 1);
    }
    if (failed > 0)
        print(qPrintable(tag + "_quality_warning"), QStringLiteral("%1 files did not decode").arg(failed));
}

// Peak memory of one load, measured in a child process of its own so that
// nothing of the other figures counts; the child's decoder helpers count.
void memoryFigures(const QString &tag, const QString &folder, int count, int size)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--memory-child"), folder, QString::number(count), QString::number(size)});
    child.waitForFinished(-1);
    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    qint64 peakKb = -1, baseKb = -1, thumbBytes = -1, n = -1, bitmaps = -1;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> kv = line.split(' ');
        if (kv.size() != 2)
            continue;
        if (kv[0] == "peak_kb")
            peakKb = kv[1].toLongLong();
        else if (kv[0] == "base_kb")
            baseKb = kv[1].toLongLong();
        else if (kv[0] == "thumb_bytes")
            thumbBytes = kv[1].toLongLong();
        else if (kv[0] == "files")
            n = kv[1].toLongLong();
        else if (kv[0] == "bitmaps")
            bitmaps = kv[1].toLongLong();
    }
    const QString p = QStringLiteral("%1_%2_").arg(tag).arg(size);
    if (peakKb < 0) {
        print(qPrintable(p + "memory"), QStringLiteral("failed"));
        return;
    }
    const double thumbMb = double(thumbBytes) / (1 << 20);
    const double peakMb = double(peakKb) / 1024;
    const double targetMb = 1.2 * thumbMb + 100;
    print(p + "memory_files", n);
    print(p + "memory_bitmaps", bitmaps);
    print(p + "peak_rss_mb", peakMb, 1);
    print(p + "rss_before_load_mb", double(baseKb) / 1024, 1);
    print(p + "thumbnail_bytes_mb", thumbMb, 1);
    print(p + "peak_rss_limit_mb", targetMb, 1);
    print(p + "peak_rss_over_limit", peakMb / targetMb, 3);
}

// Peak memory and CPU time of thumbnail decodes one after another in a child
// process of its own, through the codec the helpers run ("ours": progressive
// files at 1/8 from their DC scans) or libjpeg-turbo alone (its early stop at
// the first scans). The peak is the resident high-water mark during a
// decode less the resident memory before it, the largest over the files.
int decodeChild(const QString &path, const QString &mode, int size)
{
    const QStringList files = QFileInfo(path).isDir() ? pictureFiles(path) : QStringList{path};
    const bool ours = mode == QLatin1String("ours");
    qint64 peakKb = 0;
    double cpu = 0;
    int made = 0;
    for (int pass = 0; pass < 2; ++pass) // the first brings in code and the allocator's arenas
        for (const QString &file : files) {
            // Freed memory goes back to the system before each decode, so
            // that what the decode touches shows in the high-water mark.
            malloc_trim(0);
            const qint64 base = statusKb("VmRSS:");
            QFile reset(QStringLiteral("/proc/self/clear_refs"));
            if (reset.open(QIODevice::WriteOnly))
                reset.write("5"); // the high-water mark starts again from here
            reset.close();
            const double cpu0 = cpuMs();
            const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
            bool ok = false;
            try {
                const QImage image = ours ? decoding::decodeJpeg(fd, size) : decoding::decodeJpegWithLibjpeg(fd, size);
                ok = !image.isNull();
            } catch (const platform::Error &) {
            }
            ::close(fd);
            if (pass == 1) {
                cpu += cpuMs() - cpu0;
                made += ok ? 1 : 0;
                peakKb = std::max(peakKb, statusKb("VmHWM:") - base);
            }
        }
    std::printf("files %lld\nmade %d\npeak_kb %lld\ncpu_ms %.1f\n", qint64(files.size()), made, peakKb, cpu);
    return 0;
}

void decodeFigures(const QString &tag, const QString &path, int size)
{
    for (const char *mode : {"ours", "libjpeg"}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--decode-child"), path, QString::fromLatin1(mode), QString::number(size)});
        child.waitForFinished(-1);
        QMap<QByteArray, double> v;
        for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> kv = line.split(' ');
            if (kv.size() == 2)
                v[kv[0]] = kv[1].toDouble();
        }
        const QString p = QStringLiteral("%1_%2_%3_").arg(tag).arg(size).arg(QLatin1String(mode));
        if (!v.contains("peak_kb") || v["files"] <= 0) {
            print(qPrintable(p + "decode"), QStringLiteral("failed"));
            continue;
        }
        if (v["made"] < v["files"])
            print(qPrintable(p + "decode_warning"), QStringLiteral("%1 of %2 files gave no thumbnail").arg(v["files"] - v["made"]).arg(v["files"]));
        print(p + "decode_peak_mb", v["peak_kb"] / 1024, 1);
        print(p + "decode_cpu_ms_per_file", v["cpu_ms"] / v["files"], 1);
    }
}

// Whether a JPEG file's frame is progressive, from its markers.
bool isProgressive(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(1 << 20);
    const auto byte = [&](qsizetype i) { return i < head.size() ? uchar(head[i]) : 0; };
    for (qsizetype at = 2; at + 4 <= head.size() && byte(at) == 0xFF;) {
        const uchar marker = byte(at + 1);
        if (marker == 0xC2 || marker == 0xCA)
            return true;
        if (marker == 0xDA || (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC))
            return false;
        at += 2 + (byte(at + 2) << 8 | byte(at + 3));
    }
    return false;
}

QStringList firstPictureFiles(const QString &folder, int count)
{
    const QStringList files = pictureFiles(folder);
    return files.size() > count ? files.mid(0, count) : files;
}

// Empties the view at `size` and returns the resident memory then.
qint64 emptyAtSize(THost &host, int size)
{
    host.View->Files().clear();
    host.View->SetThumbnailSize(size);
    waitUntilIdle(host);
    return statusKb("VmRSS:");
}

// A home whose Pictures folder the window lists first.
struct BenchHome {
    QTemporaryDir dir;
    QString pictures = dir.path() + QStringLiteral("/Pictures");
    BenchHome()
    {
        QDir(dir.path()).mkpath(QStringLiteral("Pictures"));
        QDir(dir.path()).mkpath(QStringLiteral(".config"));
        QFile dirs(dir.path() + QStringLiteral("/.config/user-dirs.dirs"));
        if (dirs.open(QIODevice::WriteOnly))
            dirs.write("XDG_PICTURES_DIR=\"$HOME/Pictures\"\n");
        qputenv("HOME", QFile::encodeName(dir.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + QStringLiteral("/.config")));
    }
};

// Choosing a folder of 40 subfolders and 20 photos in the real window, on
// the local disk and on a share answering each listing after 300 ms and
// each look-up after 5 ms (fotra_slowfs over FUSE): the UI thread's longest
// gap (a 5 ms timer) from the choice until every thumbnail is in, and the
// times until the first thumbnail is in, all are, and the tree is whole.
void shareFigures(const QString &album, int reps)
{
    for (const bool onShare : {false, true}) {
        BenchHome home;
        std::unique_ptr<TSlowShare> share;
        if (onShare) {
            share = std::make_unique<TSlowShare>(album, home.pictures, 300, 5);
            if (!share->mounted()) {
                print("share_error", share->why());
                return;
            }
        } else {
            QDir(home.pictures).removeRecursively();
            QFile::link(album, home.pictures);
        }
        TForm1 form;
        form.show();
        QCoreApplication::processEvents();
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        const auto treeWhole = [&] {
            if (root->childCount() < 2)
                return false;
            for (QTreeWidgetItemIterator it(root); *it; ++it)
                if ((*it)->text(0) == TForm1::Reading)
                    return false;
            return true;
        };
        std::vector<double> gaps, first, all, tree;
        for (int r = 0; r < reps; ++r) {
            TThumbnailCache::Instance().Clear(); // each run decodes, as the first visit does
            form.TreeView1->clearSelection();
            QCoreApplication::processEvents();
            QElapsedTimer clock;
            qint64 last = 0;
            double gap = 0;
            QTimer tick;
            tick.setTimerType(Qt::PreciseTimer);
            tick.setInterval(5);
            QObject::connect(&tick, &QTimer::timeout, [&] {
                gap = std::max(gap, ms(clock.nsecsElapsed() - last));
                last = clock.nsecsElapsed();
            });
            double firstMs = -1, allMs = -1, treeMs = -1;
            clock.start();
            tick.start();
            form.TreeView1->setCurrentItem(root);
            while (clock.elapsed() < 120000 && (allMs < 0 || treeMs < 0)) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
                const int count = form.Thumbnails1->Count();
                if (firstMs < 0 && count > 0)
                    firstMs = ms(clock.nsecsElapsed());
                if (allMs < 0 && count > 0 && count == form.Thumbnails1->Files().size() && !form.Thumbnails1->IsLoading())
                    allMs = ms(clock.nsecsElapsed());
                if (treeMs < 0 && treeWhole())
                    treeMs = ms(clock.nsecsElapsed());
            }
            gap = std::max(gap, ms(clock.nsecsElapsed() - last));
            gaps.push_back(gap);
            first.push_back(firstMs);
            all.push_back(allMs);
            tree.push_back(treeMs);
        }
        const QString p = onShare ? QStringLiteral("share_fuse_") : QStringLiteral("share_local_");
        print(p + QStringLiteral("ui_gap_max_ms"), median(gaps), 1);
        print(p + QStringLiteral("ui_gap_worst_ms"), *std::max_element(gaps.begin(), gaps.end()), 1);
        print(p + QStringLiteral("first_thumbnail_ms"), median(first), 0);
        print(p + QStringLiteral("all_thumbnails_ms"), median(all), 0);
        print(p + QStringLiteral("tree_whole_ms"), median(tree), 0);
        print(p + QStringLiteral("files_to_view"), qint64(form.Thumbnails1->Files().size()));
        print(p + QStringLiteral("items"), qint64(root->childCount()));
        form.TreeView1->clearSelection();
        form.Thumbnails1->Cancel();
        TThumbnails::LoadThreads().waitForDone();
    }
}

// Holding a key down in the tree through twelve folders of photos (one
// folder every 40 ms), against choosing the last one alone: from the last
// choice until its load has handed over its last repaint.
void switchFigures(const QStringList &photos, int reps)
{
    constexpr int kFolders = 12, kPerFolder = 20;
    if (photos.isEmpty())
        return;
    BenchHome home;
    for (int f = 0; f < kFolders; ++f) {
        const QString folder = home.pictures + QStringLiteral("/f%1").arg(f, 2, 10, QChar(u'0'));
        QDir().mkpath(folder);
        for (int j = 0; j < kPerFolder; ++j)
            QFile::link(photos[(f * kPerFolder + j) % photos.size()], folder + QStringLiteral("/p%1.jpg").arg(j, 2, 10, QChar(u'0')));
    }
    TForm1 form;
    form.show();
    QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
    const auto settle = [&] {
        while (form.Thumbnails1->IsLoading())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents();
    };
    std::vector<double> held, alone;
    // Every folder is decoded afresh: the session's cache would keep what
    // the earlier folders (links to the same photos) made.
    for (int r = 0; r < reps; ++r) {
        form.TreeView1->setCurrentItem(root);
        settle();
        TThumbnailCache::Instance().Clear();
        QElapsedTimer clock;
        for (int f = 0; f < kFolders; ++f) {
            form.TreeView1->setCurrentItem(root->child(f));
            clock.start();
            if (f + 1 < kFolders)
                while (clock.elapsed() < 40)
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        settle();
        held.push_back(ms(clock.nsecsElapsed()));
        form.TreeView1->setCurrentItem(root);
        settle();
        TThumbnailCache::Instance().Clear();
        clock.start();
        form.TreeView1->setCurrentItem(root->child(kFolders - 1));
        settle();
        alone.push_back(ms(clock.nsecsElapsed()));
    }
    print(QStringLiteral("switch_12_folders_last_settled_ms"), median(held), 0);
    print(QStringLiteral("switch_last_folder_alone_ms"), median(alone), 0);
    print(QStringLiteral("switch_ratio"), median(held) / median(alone), 2);
}

// Another program pasting: asks the clipboard for the PNG and says how many
// bytes came and how long it took.
int pasteChild()
{
    QElapsedTimer clock;
    clock.start();
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    const QByteArray png = data ? data->data(QStringLiteral("image/png")) : QByteArray();
    std::printf("%lld %.1f\n", qint64(png.size()), ms(clock.nsecsElapsed()));
    return png.isEmpty() ? 1 : 0;
}

// The copy command on one large picture in the real window: the UI thread's
// longest gap (a 5 ms timer) from the choice until the notice shows, then
// while another program pastes it. Offscreen there is no other program: the
// paste is what the platform does on the UI thread when one asks (the PNG
// offered, or Qt's encoding of the image when none is).
void copyFigures(const QString &picture, int reps)
{
    BenchHome home;
    QFile::link(picture, home.pictures + QStringLiteral("/big.png"));
    TForm1 form;
    form.show();
    QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
    form.TreeView1->setCurrentItem(root);
    while (form.Thumbnails1->IsLoading())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QTreeWidgetItem *item = nullptr;
    for (int i = 0; i < root->childCount(); ++i)
        if (root->child(i)->text(0) == QStringLiteral("big.png"))
            item = root->child(i);
    if (!item) {
        print("copy_error", QStringLiteral("no item"));
        return;
    }
    form.TreeView1->setCurrentItem(item);
    const bool xcb = QGuiApplication::platformName() == QStringLiteral("xcb");
    const QString p = xcb ? QStringLiteral("copy_xcb_") : QStringLiteral("copy_offscreen_");
    std::vector<double> copyGap, copyWall, pasteGap, pasteWall;
    for (int r = 0; r < reps; ++r) {
        form.Label2->hide();
        QElapsedTimer clock;
        std::vector<qint64> ticks;
        QTimer tick;
        tick.setInterval(5);
        QObject::connect(&tick, &QTimer::timeout, [&] { ticks.push_back(clock.nsecsElapsed()); });
        const auto maxGap = [&] {
            double gap = 0;
            for (size_t i = 1; i < ticks.size(); ++i)
                gap = std::max(gap, ms(ticks[i] - ticks[i - 1]));
            return gap;
        };
        benchApp()->Top.clear();
        benchApp()->Recording = true;
        clock.start();
        tick.start();
        ticks.push_back(0);
        form.Action2->trigger();
        while (form.Label2->isHidden())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        ticks.push_back(clock.nsecsElapsed());
        benchApp()->Recording = false;
        QString longest;
        for (const auto &l : benchApp()->Top)
            longest += QStringLiteral("%1 ms (event %2); ").arg(l.ms, 0, 'f', 2).arg(l.what);
        print(qPrintable(p + QStringLiteral("longest_events")), longest);
        copyWall.push_back(ms(clock.nsecsElapsed()));
        copyGap.push_back(maxGap());

        ticks.clear();
        clock.restart();
        ticks.push_back(0);
        double wall = 0;
        if (xcb) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--paste-child")});
            while (child.state() != QProcess::NotRunning)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            const QStringList out = QString::fromLatin1(child.readAllStandardOutput()).split(u' ');
            wall = out.value(1).toDouble();
            print(p + QStringLiteral("paste_bytes"), out.value(0).toLongLong());
        } else {
            const QMimeData *data = QGuiApplication::clipboard()->mimeData();
            QByteArray png = data->data(QStringLiteral("image/png"));
            if (png.isEmpty()) {
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                QImageWriter(&buffer, "png").write(qvariant_cast<QImage>(data->imageData()));
            }
            wall = ms(clock.nsecsElapsed());
            print(p + QStringLiteral("paste_bytes"), qint64(png.size()));
        }
        ticks.push_back(clock.nsecsElapsed());
        tick.stop();
        pasteWall.push_back(wall);
        pasteGap.push_back(maxGap());
    }
    print(p + QStringLiteral("until_notice_ms"), median(copyWall), 0);
    print(p + QStringLiteral("ui_gap_max_ms"), median(copyGap), 1);
    print(p + QStringLiteral("paste_ms"), median(pasteWall), 0);
    print(p + QStringLiteral("paste_ui_gap_max_ms"), median(pasteGap), 1);
}

int memoryChild(const QString &folder, int count, int size)
{
    const QStringList files = firstPictureFiles(folder, count);
    THost host;
    const qint64 base = emptyAtSize(host, size);
    const LoadFigures f = runLoad(host, files, size);
    std::printf("files %lld\nbitmaps %d\npeak_kb %lld\nbase_kb %lld\nthumb_bytes %lld\nhelpers %lld\n", qint64(files.size()),
                f.bitmaps, programPeakKb(), base, f.thumbBytes, qint64(decoding::helperProcessIds().size()));
    return 0;
}

// A folder of many small pictures, in a child process per size so that its
// peak memory is its own: peak RSS of the viewer and its helpers, load time
// per file, how the bitmaps are held, and the paints of jumps across it.
int bigChild(const QString &folder, int count, int size)
{
    const QStringList files = firstPictureFiles(folder, count);
    THost host;
    const qint64 base = emptyAtSize(host, size);
    const LoadFigures f = runLoad(host, files, size);
    // The last compact forms may still be on their way.
    TThumbnails::LoadThreads().waitForDone();
    QCoreApplication::processEvents();
    const qint64 peak = programPeakKb();
    const TBitmapList &list = host.View->Bitmaps();
    std::printf("files %lld\nbitmaps %d\npeak_kb %lld\nbase_kb %lld\nload_ms %.1f\n", qint64(files.size()), f.bitmaps,
                peak, base, f.wallMs);
    std::printf("full_bytes %lld\npixel_bytes %lld\ncompact_bytes %lld\nrss_after_kb %lld\n", list.FullBytes(),
                list.PixelBytes(), list.CompactBytes(), statusKb("VmRSS:"));

    // Each move then the paint that shows it, timed together; between moves
    // the UI thread is idle for the time a key's auto-repeat leaves (33 ms).
    QScrollBar *bar = host.Box->verticalScrollBar();
    QWidget *viewport = host.Box->viewport();
    QElapsedTimer clock;
    // Where each timed paint goes: our view's paint, the captions painted
    // over it, and the rest (the move itself and handing the pixels to the
    // window system). Pages read back from disk (major faults) are counted,
    // since a paint that waits for one says nothing about our code.
    QWidget *lid = nullptr;
    for (QWidget *w : host.View->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (!qobject_cast<QLabel *>(w))
            lid = w;
    struct TLidClock : QObject {
        qint64 atNs = 0;
        const QElapsedTimer *clock = nullptr;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                atNs = clock->nsecsElapsed();
            return false;
        }
    } lidClock;
    lidClock.clock = &host.View->Clock;
    if (lid)
        lid->installEventFilter(&lidClock);
    const bool detail = qEnvironmentVariableIsSet("FOTRA_BENCH_PAINT_DETAIL");
    const auto majorFaults = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return qint64(u.ru_majflt);
    };
    const auto minorFaults = [] {
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        return qint64(u.ru_minflt);
    };
    const auto threadCpuNs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    qint64 faultsInPaints = 0;
    double worstWithoutFault = 0;
    const auto idle = [](int msLeft) {
        QElapsedTimer t;
        t.start();
        do
            QCoreApplication::processEvents();
        while (t.elapsed() < msLeft);
    };
    const auto timed = [&](const std::function<void()> &move) {
        const qint64 faults = majorFaults(), minor = minorFaults(), cpu = threadCpuNs();
        const qint64 start = host.View->Clock.nsecsElapsed();
        host.View->PaintStartNs = host.View->PaintEndNs = lidClock.atNs = start;
        clock.start();
        move();
        viewport->repaint();
        const double wall = ms(clock.nsecsElapsed());
        const qint64 end = host.View->Clock.nsecsElapsed();
        const qint64 newFaults = majorFaults() - faults;
        faultsInPaints += newFaults;
        if (newFaults == 0)
            worstWithoutFault = qMax(worstWithoutFault, wall);
        if (detail) {
            const qint64 labelsEnd = qMax(lidClock.atNs, host.View->PaintEndNs);
            std::fprintf(stderr, "paint %.2f ms: move %.2f, view %.2f, captions %.2f, rest %.2f; ui cpu %.2f; major faults %lld, minor on this thread %lld\n",
                         wall, ms(host.View->PaintStartNs - start), ms(host.View->PaintEndNs - host.View->PaintStartNs),
                         ms(labelsEnd - host.View->PaintEndNs), ms(end - labelsEnd), ms(threadCpuNs() - cpu), newFaults, minorFaults() - minor);
        }
        return wall;
    };
    // For a profile of the paints alone: perf record --control=fifo:PATH -D -1.
    const QByteArray perfControl = qgetenv("FOTRA_BENCH_PERF_CONTROL");
    const auto perf = [&](const char *command) {
        if (perfControl.isEmpty())
            return;
        if (FILE *control = std::fopen(perfControl.constData(), "w")) {
            std::fputs(command, control);
            std::fclose(control);
        }
    };
    perf("enable\n");
    std::vector<double> jumps;
    for (int j : {0, 5, 9, 2, 7, 1, 6, 3, 8, 4}) {
        jumps.push_back(timed([&] { bar->setValue(int(qint64(bar->maximum()) * j / 9)); }));
        idle(33);
    }
    const auto key = [&](Qt::Key k) {
        QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
        QCoreApplication::sendEvent(host.Box, &press);
    };
    key(Qt::Key_Home);
    idle(100);
    const double end = timed([&] { key(Qt::Key_End); });
    key(Qt::Key_Home);
    idle(100);
    std::vector<double> pageDown;
    for (int i = 0; i < 40; ++i) {
        const double t = timed([&] { key(Qt::Key_PageDown); });
        pageDown.push_back(t);
        idle(qMax(0, 33 - int(t)));
    }
    perf("disable\n");

    // What this machine does to plain computation as long as the median
    // jump, run as often as there were paints and timed the same way: a
    // worst case far over its median here is the machine (the hypervisor or
    // another guest taking the core), not the paint.
    const auto spin = [](qint64 n) {
        volatile double x = 0;
        for (qint64 i = 0; i < n; ++i)
            x = x + double(i) * 0.5;
    };
    double nsPerStep = 1e9;
    for (int k = 0; k < 5; ++k) {
        clock.start();
        spin(1'000'000);
        nsPerStep = qMin(nsPerStep, double(clock.nsecsElapsed()) / 1e6);
    }
    const double fixedMs = median(jumps);
    std::vector<double> fixedWork;
    for (size_t k = 0; k < jumps.size() + pageDown.size(); ++k) {
        clock.start();
        spin(qint64(fixedMs * 1e6 / nsPerStep));
        fixedWork.push_back(ms(clock.nsecsElapsed()));
        idle(33);
    }
    const auto over16 = [](const std::vector<double> &v) {
        return std::count_if(v.begin(), v.end(), [](double t) { return t > 16; });
    };
    std::vector<double> paints = jumps;
    paints.insert(paints.end(), pageDown.begin(), pageDown.end());
    std::printf("paints %zu\npaints_over_16ms %lld\nfixed_work_ms %.3f\nfixed_work_median_ms %.3f\nfixed_work_max_ms %.3f\nfixed_work_over_16ms %lld\n",
                paints.size(), qint64(over16(paints)), fixedMs, median(fixedWork),
                *std::max_element(fixedWork.begin(), fixedWork.end()), qint64(over16(fixedWork)));
    std::printf("jump_median_ms %.3f\njump_max_ms %.3f\nend_ms %.3f\npagedown_median_ms %.3f\npagedown_max_ms %.3f\n",
                median(jumps), *std::max_element(jumps.begin(), jumps.end()), end, median(pageDown),
                *std::max_element(pageDown.begin(), pageDown.end()));
    std::printf("pixel_bytes_after_scrolling %lld\n", list.PixelBytes());
    std::printf("paint_major_faults %lld\npaint_max_without_fault_ms %.3f\n", faultsInPaints, worstWithoutFault);

    // How the entries are held once the load is over: bytes of one held as
    // pixels (near) and of one held compact (far), and how far below the
    // file's own thumbnail the far ones are drawn.
    {
        qint64 compactEntries = 0, fullEntries = 0, pixelEntries = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            compactEntries += list.IsCompact(i) ? 1 : 0;
            fullEntries += list.IsCompact(i) && list.IsFullQuality(i) && !list.HasPixels(i) ? 1 : 0;
            pixelEntries += list.HasPixels(i) ? 1 : 0;
        }
        std::printf("compact_entries %lld\nfar_full_quality_entries %lld\npixel_entries %lld\n", compactEntries,
                    fullEntries, pixelEntries);
        std::printf("near_bytes_per_entry %.0f\nfar_bytes_per_entry %.0f\n",
                    double(list.PixelBytes()) / double(qMax<qint64>(1, pixelEntries)),
                    double(list.CompactBytes()) / double(qMax<qint64>(1, compactEntries)));
        std::vector<double> far;
        const int box = size;
        for (int k = 0; k < 40 && list.size() > 0; ++k) {
            const size_t i = size_t(qint64(list.size() - 1) * k / 39);
            if (list.HasPixels(i) || !list.IsCompact(i))
                continue;
            const QImage *held = host.View->Bitmap(int(i));
            const QImage fresh = decoding::decodeThumbnail(files.at(int(i)), box);
            if (held && held->size() == fresh.size())
                far.push_back(psnr(fresh.convertToFormat(QImage::Format_RGB32), held->convertToFormat(QImage::Format_RGB32)));
        }
        if (!far.empty())
            std::printf("far_psnr_median_db %.2f\nfar_psnr_worst_db %.2f\n", median(far), *std::min_element(far.begin(), far.end()));
    }
    // Jumps that then wait: how long until every entry shown is at full
    // quality, and how many files each jump had read again (the ones shown
    // and those around them).
    {
        std::vector<double> sharpMs, reads, nearPsnr;
        const auto shownEntries = [&] {
            std::vector<size_t> shown;
            const std::vector<TRectF> rects = host.View->CalcThumbRects();
            const QRect seen = viewport->rect().translated(-host.View->pos());
            for (size_t i = 0; i < rects.size(); ++i)
                if (!rects[i].IsEmpty() && QRectF(rects[i].Left, rects[i].Top, rects[i].Right - rects[i].Left,
                                                  rects[i].Bottom - rects[i].Top).intersects(seen))
                    shown.push_back(i);
            return shown;
        };
        for (int j : {3, 8, 1, 6, 0, 9, 4, 7, 2, 5}) {
            const qint64 before = host.View->SharpenReads();
            QElapsedTimer t;
            t.start();
            bar->setValue(int(qint64(bar->maximum()) * j / 9));
            viewport->repaint();
            const std::vector<size_t> shown = shownEntries();
            const auto allSharp = [&] {
                return std::all_of(shown.begin(), shown.end(), [&](size_t i) { return list.IsFullQuality(i); });
            };
            while (!allSharp() && t.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            sharpMs.push_back(ms(t.nsecsElapsed()));
            idle(500); // the reads around the screen end too
            reads.push_back(double(host.View->SharpenReads() - before));
            for (size_t i : shown) {
                const QImage *held = host.View->Bitmap(int(i));
                const QImage fresh = decoding::decodeThumbnail(files.at(int(i)), size);
                if (held && held->size() == fresh.size())
                    nearPsnr.push_back(qMin(200.0, psnr(fresh.convertToFormat(QImage::Format_RGB32),
                                                        held->convertToFormat(QImage::Format_RGB32))));
            }
        }
        std::printf("sharp_after_jump_median_ms %.1f\nsharp_after_jump_max_ms %.1f\nreads_per_jump_median %.0f\nreads_per_jump_max %.0f\n",
                    median(sharpMs), *std::max_element(sharpMs.begin(), sharpMs.end()), median(reads),
                    *std::max_element(reads.begin(), reads.end()));
        if (!nearPsnr.empty())
            std::printf("near_psnr_worst_db %.2f\n", *std::min_element(nearPsnr.begin(), nearPsnr.end()));
        std::printf("peak_kb_after_jumps %lld\n", programPeakKb());
    }

    // Load time per file as the folder grows to the whole; each load starts
    // on an empty view, since freeing the last folder is the listing's cost.
    for (int n : {100, 1000, 10000})
        if (n < files.size()) {
            host.View->Clear();
            waitUntilIdle(host);
            const LoadFigures part = runLoad(host, files.mid(0, n), size);
            std::printf("us_per_file_%d %.1f\ncpu_us_per_file_%d %.1f\n", n, part.wallMs * 1000.0 / n, n,
                        part.cpuMs * 1000.0 / n);
        }
    std::printf("us_per_file_%lld %.1f\ncpu_us_per_file_%lld %.1f\n", qint64(files.size()),
                f.wallMs * 1000.0 / double(files.size()), qint64(files.size()), f.cpuMs * 1000.0 / double(files.size()));
    std::fflush(stdout);
    TThumbnails::LoadThreads().waitForDone();
    return 0;
}

void bigFigures(const QString &folder, int count, int size)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--big-child"), folder, QString::number(count), QString::number(size)});
    child.waitForFinished(-1);
    const QString p = QStringLiteral("big_%1_").arg(size);
    QMap<QByteArray, double> v;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> kv = line.split(' ');
        if (kv.size() == 2)
            v[kv[0]] = kv[1].toDouble();
    }
    if (!v.contains("peak_kb")) {
        print(qPrintable(p + "figures"), QStringLiteral("failed"));
        return;
    }
    const double mb = 1 << 20;
    print(p + "files", qint64(v["files"]));
    print(p + "bitmaps", qint64(v["bitmaps"]));
    print(p + "peak_rss_mb", v["peak_kb"] / 1024, 1);
    print(p + "rss_before_load_mb", v["base_kb"] / 1024, 1);
    print(p + "rss_after_load_mb", v["rss_after_kb"] / 1024, 1);
    print(p + "thumbnails_as_pixels_mb", v["full_bytes"] / mb, 1);
    print(p + "held_as_pixels_mb", v["pixel_bytes"] / mb, 1);
    print(p + "held_compact_mb", v["compact_bytes"] / mb, 1);
    print(p + "compact_bytes_per_entry", v["compact_bytes"] / qMax(1.0, v["bitmaps"]), 0);
    print(p + "load_ms", v["load_ms"], 1);
    for (const char *prefix : {"us_per_file_", "cpu_us_per_file_"}) // CPU: the viewer's and its helpers'
        for (const QByteArray &k : v.keys())
            if (k.startsWith(prefix))
                print(p + QString::fromLatin1(k), v[k], 1);
    for (const char *k : {"compact_entries", "far_full_quality_entries", "pixel_entries", "near_bytes_per_entry",
                          "far_bytes_per_entry", "far_psnr_median_db", "far_psnr_worst_db", "near_psnr_worst_db",
                          "sharp_after_jump_median_ms", "sharp_after_jump_max_ms", "reads_per_jump_median",
                          "reads_per_jump_max"})
        if (v.contains(k))
            print(p + QString::fromLatin1(k), v[k], 2);
    print(p + "peak_rss_after_jumps_mb", v["peak_kb_after_jumps"] / 1024, 1);
    print(p + "jump_paint_median_ms", v["jump_median_ms"], 2);
    print(p + "jump_paint_max_ms", v["jump_max_ms"], 2);
    print(p + "end_key_paint_ms", v["end_ms"], 2);
    print(p + "pagedown_paint_median_ms", v["pagedown_median_ms"], 2);
    print(p + "pagedown_paint_max_ms", v["pagedown_max_ms"], 2);
    print(qPrintable(p + "paints_over_16ms"), QStringLiteral("%1 of %2").arg(v["paints_over_16ms"]).arg(v["paints"]));
    print(p + "paint_major_faults", qint64(v["paint_major_faults"]));
    print(p + "paint_max_without_major_fault_ms", v["paint_max_without_fault_ms"], 2);
    // The same machine on plain computation as long as the median jump.
    print(p + "machine_fixed_work_ms", v["fixed_work_ms"], 2);
    print(p + "machine_fixed_work_median_ms", v["fixed_work_median_ms"], 2);
    print(p + "machine_fixed_work_max_ms", v["fixed_work_max_ms"], 2);
    print(qPrintable(p + "machine_fixed_work_over_16ms"), QStringLiteral("%1 of %2").arg(v["fixed_work_over_16ms"]).arg(v["paints"]));
    print(p + "held_as_pixels_after_scrolling_mb", v["pixel_bytes_after_scrolling"] / mb, 1);
}

// Makes `home` the user's home, with the four standard folders below it
// (Pictures is the caller's).
void useHome(const QString &home)
{
    QDir(home).mkpath(QStringLiteral(".config"));
    for (const char *d : {"Desktop", "Documents", "Downloads"})
        QDir(home).mkpath(QString::fromLatin1(d));
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
    QFile dirs(home + QStringLiteral("/.config/user-dirs.dirs"));
    if (dirs.open(QIODevice::WriteOnly))
        dirs.write("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
                   "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_PICTURES_DIR=\"$HOME/Pictures\"\n");
}

// The real window over a Pictures folder of its own below `home`, whose
// subfolders are links to given pictures: each chosen in the tree is timed
// from the choice to the end of its load and the paint it asked for, with
// the CPU of the viewer and its helpers.
class TWindowBench {
public:
    TWindowBench(const QString &home, const std::vector<std::pair<QString, QStringList>> &folders)
    {
        useHome(home);
        const QString pictures = home + QStringLiteral("/Pictures");
        QDir(pictures).removeRecursively();
        for (const auto &[name, files] : folders) {
            QDir().mkpath(pictures + u'/' + name);
            for (const QString &f : files) {
                // A hard link where it can be: opening it costs no more than the file.
                const QString to = pictures + u'/' + name + u'/' + QFileInfo(f).fileName();
                if (::link(QFile::encodeName(f).constData(), QFile::encodeName(to).constData()) != 0)
                    QFile::link(f, to);
            }
        }
        // Made once its home is in place: the tree reads the standard folders.
        FForm = std::make_unique<TForm1>();
        Form().resize(1024, 768);
        Form().show();
        QCoreApplication::processEvents();
        Form().TreeView1->setCurrentItem(Form().TreeView1->topLevelItem(0));
    }
    ~TWindowBench()
    {
        Form().TreeView1->clearSelection();
        TThumbnails::LoadThreads().waitForDone();
    }
    Timing Choose(const QString &name)
    {
        QTreeWidgetItem *item = nullptr;
        QTreeWidgetItem *root = Form().TreeView1->topLevelItem(0);
        for (int i = 0; i < root->childCount(); ++i)
            if (root->child(i)->text(0) == name)
                item = root->child(i);
        const double cpu0 = programCpuMs(), ui0 = cpuMs(RUSAGE_THREAD), helpers0 = programCpuMs() - cpuMs();
        QElapsedTimer clock;
        clock.start();
        Form().TreeView1->setCurrentItem(item);
        while (Form().Thumbnails1->IsLoading())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents(); // the paint it asked for
        const double wallMs = ms(clock.nsecsElapsed());
        waitForLoadThreads();
        return {wallMs, programCpuMs() - cpu0, cpuMs(RUSAGE_THREAD) - ui0, programCpuMs() - cpuMs() - helpers0};
    }
    TForm1 &Form() { return *FForm; }

private:
    std::unique_ptr<TForm1> FForm;
};

// Small files in the real window: folders of the first n small pictures,
// each chosen after a folder of one; beside each, the plain decode on every
// core.
void windowSmallFigures(const QString &home, const QStringList &small, const std::vector<int> &counts, int reps)
{
    std::vector<std::pair<QString, QStringList>> folders{{QStringLiteral("other"), small.mid(small.size() - 1)}};
    for (const int n : counts)
        folders.emplace_back(QStringLiteral("n%1").arg(n), small.mid(0, n));
    TWindowBench window(home, folders);
    const int cores = QThread::idealThreadCount();
    for (const int n : counts) {
        std::vector<double> wall, cpu, uiCpu, helpersCpu, floorWall, floorCpu;
        for (int r = 0; r < reps; ++r) {
            window.Choose(QStringLiteral("other"));
            TThumbnailCache::Instance().Clear();
            const Timing t = window.Choose(QStringLiteral("n%1").arg(n));
            wall.push_back(t.wallMs * 1000.0 / n);
            cpu.push_back(t.cpuMs * 1000.0 / n);
            uiCpu.push_back(t.uiCpuMs * 1000.0 / n);
            helpersCpu.push_back(t.helpersCpuMs * 1000.0 / n);
            const Timing fl = floorDecode(small.mid(0, n), 100, cores);
            floorWall.push_back(fl.wallMs * 1000.0 / n);
            floorCpu.push_back(fl.cpuMs * 1000.0 / n);
        }
        printAgainstFloor(QStringLiteral("window_small_%1_").arg(n), wall, floorWall, cpu, floorCpu);
        print(QStringLiteral("window_small_%1_ui_thread_cpu_us_per_file").arg(n), median(uiCpu), 1);
        print(QStringLiteral("window_small_%1_helpers_cpu_us_per_file").arg(n), median(helpersCpu), 1);
    }
    // What the screen shows once the first folder is in again, to look at:
    // the window system's pixels, not a paint made for the grab.
    if (const QByteArray out = qgetenv("FOTRA_BENCH_GRAB"); !out.isEmpty()) {
        window.Choose(QStringLiteral("n%1").arg(counts.front()));
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 100)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        window.Form().screen()->grabWindow(window.Form().winId()).save(QFile::decodeName(out));
    }
}

// TreeView1Change of the real window on a Pictures folder of `folder`'s
// pictures: first, again, and again once its whole load is in the view.
// The same in the real window: folders of links to the first n photos
// below Pictures, each chosen in the tree, then a folder of one, then the
// first again; timed from the choice to the paint after the last repaint.
void windowAgainFigures(const QString &home, const QStringList &photos, const QStringList &counts, int reps)
{
    std::vector<std::pair<QString, QStringList>> folders{{QStringLiteral("other"), photos.mid(photos.size() - 1)}};
    for (const QString &n : counts)
        folders.emplace_back(QStringLiteral("n") + n, photos.mid(0, n.toInt()));
    TWindowBench window(home, folders);
    TForm1 &form = window.Form();
    const auto choose = [&](const QString &name) { return window.Choose(name).wallMs; };
    for (const int step : {0, 5}) {
        choose(QStringLiteral("other"));
        form.TrackBar1->setValue(step);
        choose(QStringLiteral("other"));
        const int size = form.Thumbnails1->ThumbnailSize();
        for (const QString &n : counts) {
            std::vector<double> first, again;
            for (int r = 0; r < reps; ++r) {
                TThumbnailCache::Instance().Clear();
                first.push_back(choose(QStringLiteral("n") + n));
                choose(QStringLiteral("other"));
                TThumbnailCache::Instance().WaitForCompaction();
                again.push_back(choose(QStringLiteral("n") + n));
                choose(QStringLiteral("other"));
            }
            const QString p = QStringLiteral("window_again_%1_%2_").arg(n).arg(size);
            print(p + "first_ms", median(first), 1);
            print(p + "again_ms", median(again), 1);
            print(p + "again_ratio", median(again) / median(first), 3);
        }
    }
    // What the window showed the last time a folder came back, to look at.
    if (const QByteArray out = qgetenv("FOTRA_BENCH_GRAB"); !out.isEmpty()) {
        choose(QStringLiteral("n") + counts.first());
        form.grab().save(QFile::decodeName(out));
    }
}

void bigListingFigures(const QString &home, const QString &folder)
{
    useHome(home);
    QFile::remove(home + QStringLiteral("/Pictures"));
    QFile::link(folder, home + QStringLiteral("/Pictures"));

    TForm1 form;
    form.show();
    QCoreApplication::processEvents();
    QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
    QElapsedTimer clock;
    const auto select = [&] {
        form.TreeView1->clearSelection();
        QCoreApplication::processEvents();
        clock.start();
        form.TreeView1->setCurrentItem(root);
        return ms(clock.nsecsElapsed());
    };
    const double first = select();
    form.Thumbnails1->Cancel();
    QCoreApplication::processEvents();
    const double again = select();
    while (form.Thumbnails1->IsLoading())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    TThumbnails::LoadThreads().waitForDone();
    QCoreApplication::processEvents();
    const int loaded = form.Thumbnails1->Count();
    const double afterLoad = select();
    form.Thumbnails1->Cancel();
    print(QStringLiteral("big_listing_files_to_view"), qint64(form.Thumbnails1->Files().size()));
    print(QStringLiteral("big_listing_first_ms"), first, 1);
    print(QStringLiteral("big_listing_again_ms"), again, 1);
    print(QStringLiteral("big_listing_entries_loaded_before"), qint64(loaded));
    print(QStringLiteral("big_listing_after_full_load_ms"), afterLoad, 1);
    form.TreeView1->clearSelection();
    TThumbnails::LoadThreads().waitForDone();
}

// Load time and CPU per file as the folder grows, each run beside a plain
// decode of the same files on every core: nothing may grow faster than the
// list, and small files should cost no more than their decode.
void growthFigures(const QStringList &small, const std::vector<int> &counts, int reps, THost &host)
{
    const int cores = QThread::idealThreadCount();
    for (int n : counts) {
        const QStringList files = small.mid(0, n);
        std::vector<double> perFile, cpuPerFile, uiCpuPerFile, helpersCpuPerFile, floorPerFile, floorCpuPerFile, gapMax,
            paints, encodes, idleCpuPerFile;
        QString lastEvents;
        for (int r = 0; r < reps; ++r) {
            const LoadFigures f = runLoad(host, files, 100);
            // What the session cache encodes once the load is over, for the
            // next look at the folder: apart, and out of the floor's way.
            const double idle0 = programCpuMs();
            TThumbnails::LoadThreads().waitForDone();
            TThumbnailCache::Instance().WaitForCompaction();
            idleCpuPerFile.push_back((programCpuMs() - idle0) * 1000.0 / n);
            encodes.push_back(double(TThumbnailCache::Instance().Stats().Encodes));
            perFile.push_back(f.wallMs * 1000.0 / n);
            cpuPerFile.push_back(f.cpuMs * 1000.0 / n);
            uiCpuPerFile.push_back(f.uiCpuMs * 1000.0 / n);
            helpersCpuPerFile.push_back(f.helpersCpuMs * 1000.0 / n);
            gapMax.push_back(f.gapMaxMs);
            paints.push_back(f.paints);
            lastEvents = f.longestEvents;
            const Timing fl = floorDecode(files, 100, cores);
            floorPerFile.push_back(fl.wallMs * 1000.0 / n);
            floorCpuPerFile.push_back(fl.cpuMs * 1000.0 / n);
        }
        const QString p = QStringLiteral("growth_%1_").arg(n);
        printAgainstFloor(p, perFile, floorPerFile, cpuPerFile, floorCpuPerFile);
        print(p + "ui_thread_cpu_us_per_file", median(uiCpuPerFile), 1);
        print(p + "helpers_cpu_us_per_file", median(helpersCpuPerFile), 1);
        print(p + "after_load_cpu_us_per_file", median(idleCpuPerFile), 1);
        print(p + "compact_forms_made", median(encodes), 0);
        print(p + "view_paints", median(paints), 0);
        print(p + "ui_gap_max_ms", median(gapMax), 2);
        print(qPrintable(p + "ui_longest_events"), lastEvents);
    }
}

// One layout pass and one paint of what the scroll box shows, with the view
// full of entries (the last growth load).
void paintFigures(THost &host)
{
    TBenchThumbnails *view = host.View;
    const int n = view->Count();
    constexpr int kRounds = 200;
    std::vector<double> layout, paintTop, paintEnd;
    QElapsedTimer clock;
    for (int i = 0; i < kRounds; ++i) {
        clock.start();
        const std::vector<TRectF> rects = view->CalcThumbRects();
        layout.push_back(ms(clock.nsecsElapsed()));
    }
    QWidget *viewport = host.Box->viewport();
    for (int pass = 0; pass < 2; ++pass) {
        QScrollBar *bar = host.Box->verticalScrollBar();
        bar->setValue(pass == 0 ? 0 : bar->maximum());
        QCoreApplication::processEvents();
        for (int i = 0; i < kRounds; ++i) {
            clock.start();
            viewport->repaint();
            (pass == 0 ? paintTop : paintEnd).push_back(ms(clock.nsecsElapsed()));
        }
    }
    print(QStringLiteral("paint_entries"), qint64(n));
    print(QStringLiteral("paint_view_height_px"), qint64(view->height()));
    print(QStringLiteral("layout_pass_ms"), median(layout), 3);
    print(QStringLiteral("paint_visible_top_ms"), median(paintTop), 3);
    print(QStringLiteral("paint_visible_end_ms"), median(paintEnd), 3);
    print(QStringLiteral("paint_visible_max_ms"), std::max(percentile(paintTop, 100), percentile(paintEnd, 100)), 3);
}

// TreeView1Change of the real window on the generated tree, which is the
// Pictures root of a home of its own.
void listingFigures(const QString &home, int reps)
{
    useHome(home);

    TForm1 form;
    form.show();
    QCoreApplication::processEvents();
    QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
    std::vector<double> first, again, withPaint;
    QElapsedTimer clock;
    for (int r = 0; r < reps; ++r) {
        form.TreeView1->clearSelection();
        form.Thumbnails1->Cancel();
        QCoreApplication::processEvents();
        clock.start();
        form.TreeView1->setCurrentItem(root);
        const double t = ms(clock.nsecsElapsed());
        form.Thumbnails1->Cancel(); // the 20,000 tiny files are not what is measured here
        QCoreApplication::processEvents();
        withPaint.push_back(ms(clock.nsecsElapsed()));
        (r == 0 ? first : again).push_back(t);
    }
    print(QStringLiteral("listing_items"), qint64(root->childCount()));
    qint64 grandChildren = 0;
    for (int i = 0; i < root->childCount(); ++i)
        grandChildren += root->child(i)->childCount();
    print(QStringLiteral("listing_subfolder_items"), grandChildren);
    print(QStringLiteral("listing_files_to_view"), qint64(form.Thumbnails1->Files().size()));
    print(QStringLiteral("listing_first_ms"), first.front(), 1);
    if (!again.empty())
        print(QStringLiteral("listing_again_ms"), median(again), 1);
    print(QStringLiteral("listing_with_tree_paint_ms"), median(withPaint), 1);
    form.TreeView1->clearSelection();
    form.Thumbnails1->Cancel();
    TThumbnails::LoadThreads().waitForDone();
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TBenchApplication app(argc, argv);
    // The window's style sheet: widget creation costs what it costs in the
    // program. The image plugins stay: the benchmark makes its input here.
    InitApplication(app, ImagePlugins::Kept);

    if (argc == 5 && qstrcmp(argv[1], "--memory-child") == 0)
        return memoryChild(QString::fromLocal8Bit(argv[2]), atoi(argv[3]), atoi(argv[4]));
    if (argc == 5 && qstrcmp(argv[1], "--decode-child") == 0)
        return decodeChild(QString::fromLocal8Bit(argv[2]), QString::fromLatin1(argv[3]), atoi(argv[4]));
    if (argc == 2 && qstrcmp(argv[1], "--paste-child") == 0)
        return pasteChild();
    if (argc == 5 && qstrcmp(argv[1], "--big-child") == 0)
        return bigChild(QString::fromLocal8Bit(argv[2]), atoi(argv[3]), atoi(argv[4]));

    QCommandLineParser cl;
    cl.setApplicationDescription(QStringLiteral("Fotra Viewer benchmark"));
    cl.addHelpOption();
    cl.addPositionalArgument(QStringLiteral("folder"), QStringLiteral("pictures to load (default: generated)"));
    const QCommandLineOption workOpt(QStringLiteral("work"), QStringLiteral("folder for generated input"),
                                     QStringLiteral("dir"), QStringLiteral("/tmp/fotra-bench"));
    const QCommandLineOption countOpt(QStringLiteral("count"), QStringLiteral("photos per load (500)"),
                                      QStringLiteral("n"), QStringLiteral("500"));
    const QCommandLineOption memOpt(QStringLiteral("memory-count"), QStringLiteral("photos of the memory load (1000)"),
                                    QStringLiteral("n"), QStringLiteral("1000"));
    const QCommandLineOption progOpt(QStringLiteral("progressive"), QStringLiteral("progressive JPEGs of each set (100)"),
                                     QStringLiteral("n"), QStringLiteral("100"));
    const QCommandLineOption pngOpt(QStringLiteral("pngs"), QStringLiteral("PNG pictures (30)"), QStringLiteral("n"),
                                    QStringLiteral("30"));
    const QCommandLineOption sizeOpt(QStringLiteral("photo-size"), QStringLiteral("photo pixels (4000x3000)"),
                                     QStringLiteral("WxH"), QStringLiteral("4000x3000"));
    const QCommandLineOption pngSizeOpt(QStringLiteral("png-size"), QStringLiteral("PNG pixels (2000x1500)"),
                                        QStringLiteral("WxH"), QStringLiteral("2000x1500"));
    const QCommandLineOption repsOpt(QStringLiteral("reps"), QStringLiteral("runs per load figure (3)"),
                                     QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption onlyOpt(QStringLiteral("only"),
                                     QStringLiteral("comma list of: load,mixed,png,memory,progressive,growth,paint,listing,again,window-again,window-small,big,copy,switch,share (big, window-again, window-small, copy, switch, share: not by default)"),
                                     QStringLiteral("parts"),
                                     QStringLiteral("load,mixed,png,memory,progressive,growth,paint,listing,again"));
    const QCommandLineOption mixedOpt(QStringLiteral("mixed"), QStringLiteral("JPEGs of mixed cost (120)"),
                                      QStringLiteral("n"), QStringLiteral("120"));
    const QCommandLineOption againOpt(QStringLiteral("again-counts"),
                                      QStringLiteral("photos of the folders shown again (135,1000)"),
                                      QStringLiteral("n,..."), QStringLiteral("135,1000"));
    const QCommandLineOption noVipsOpt(QStringLiteral("no-vips"), QStringLiteral("skip vipsthumbnail"));
    const QCommandLineOption bigWorkOpt(QStringLiteral("big-work"), QStringLiteral("folder for the big folder's input"),
                                        QStringLiteral("dir"), QStringLiteral("/tmp/fotra-bench-big"));
    const QCommandLineOption bigCountOpt(QStringLiteral("big-count"), QStringLiteral("pictures of the big folder (50000)"),
                                         QStringLiteral("n"), QStringLiteral("50000"));
    const QCommandLineOption bigSizeOpt(QStringLiteral("big-size"), QStringLiteral("their pixels (400x300)"),
                                        QStringLiteral("WxH"), QStringLiteral("400x300"));
    const QCommandLineOption bigNoiseOpt(QStringLiteral("big-noise"),
                                         QStringLiteral("their noise is a photo's scaled down k times (10: a 4000x3000 photo at 400x300; 1: full)"),
                                         QStringLiteral("k"), QStringLiteral("10"));
    const QCommandLineOption bigTextureOpt(QStringLiteral("big-texture"),
                                           QStringLiteral("content of the big folder's pictures: photo or fractal (photo)"),
                                           QStringLiteral("kind"), QStringLiteral("photo"));
    const QCommandLineOption listingFilesOpt(QStringLiteral("listing-files"),
                                             QStringLiteral("pictures directly in the listed folder (20000)"),
                                             QStringLiteral("n"), QStringLiteral("20000"));
    const QCommandLineOption growthOpt(QStringLiteral("growth-counts"),
                                       QStringLiteral("small files of the growth and window-small loads (100,1000,10000)"),
                                       QStringLiteral("n,..."), QStringLiteral("100,1000,10000"));
    const QCommandLineOption growthBudgetOpt(QStringLiteral("growth-budgets-mb"),
                                             QStringLiteral("pixels the view and the session cache keep before compacting, for the growth loads (0: their own)"),
                                             QStringLiteral("mb"), QStringLiteral("0"));
    cl.addOptions({againOpt, growthOpt, growthBudgetOpt, workOpt, countOpt, memOpt, progOpt, pngOpt, sizeOpt, pngSizeOpt, repsOpt, onlyOpt, noVipsOpt, mixedOpt,
                   bigWorkOpt, bigCountOpt, bigSizeOpt, bigNoiseOpt, bigTextureOpt, listingFilesOpt});
    cl.process(app);

    const QString work = cl.value(workOpt);
    const int count = cl.value(countOpt).toInt();
    const int memCount = cl.value(memOpt).toInt();
    const int reps = qMax(1, cl.value(repsOpt).toInt());
    const QStringList only = cl.value(onlyOpt).split(u',');
    const auto want = [&](const char *part) { return only.contains(QString::fromLatin1(part)); };
    const auto wxh = [](const QString &s) {
        const QStringList p = s.split(u'x');
        return QSize(p.value(0).toInt(), p.value(1).toInt());
    };
    const QSize photoSize = wxh(cl.value(sizeOpt));
    const QSize pngSize = wxh(cl.value(pngSizeOpt));
    const bool vips = !cl.isSet(noVipsOpt) && !QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail")).isEmpty();

    print("machine_nproc", QString::number(QThread::idealThreadCount()));
    print("machine_cpu", cpuModel());
    print("qt_version", QString::fromLatin1(qVersion()));
    print("pool_threads", QString::number(TThumbnails::LoadThreads().maxThreadCount()));

    QStringList photos, againPhotos;
    QString photoFolder;
    if (!cl.positionalArguments().isEmpty()) {
        photoFolder = cl.positionalArguments().first();
        photos = againPhotos = pictureFiles(photoFolder);
        if (photos.size() > count)
            photos = photos.mid(0, count);
    } else {
        photoFolder = work + QStringLiteral("/photos");
        // Only the parts that load them need the photos made.
        int needed = qMax(qMax(want("load") ? count : 0, want("memory") ? memCount : 0), want("switch") ? 240 : 0);
        if (want("again") || want("window-again"))
            for (const QString &n : cl.value(againOpt).split(u','))
                needed = qMax(needed, n.toInt());
        bench::PictureSet set{photoFolder, needed, photoSize.width(), photoSize.height()};
        againPhotos = bench::ensurePictures(set);
        photos = againPhotos.mid(0, needed > 0 ? count : 0);
    }
    qint64 bytes = bench::warmPageCache(photos);
    print("input_folder", photoFolder);
    print("input_files", qint64(photos.size()));
    print("input_mean_file_mb", photos.isEmpty() ? 0.0 : double(bytes) / photos.size() / (1 << 20), 2);
    print("vipsthumbnail",
          vips ? QStringLiteral("vipsthumbnail -s SxS -o OUT/%s.jpg FILES...; parallel: nproc such processes started at "
                                "once, each on every nproc-th file; 1process: one on all files")
               : QStringLiteral("not installed (or --no-vips)"));

    if (want("load") && !photos.isEmpty())
        for (int size : {100, 350})
            loadFigures(QStringLiteral("photos"), photos, size, reps, vips, work);

    if (want("again"))
        for (const QString &n : cl.value(againOpt).split(u',')) {
            const QStringList files = againPhotos.mid(0, n.toInt());
            if (files.isEmpty())
                continue;
            bench::warmPageCache(files);
            for (int size : {100, 350})
                againFigures(QStringLiteral("photos%1").arg(files.size()), files, size, reps);
        }

    if (want("window-again") && !againPhotos.isEmpty()) {
        bench::warmPageCache(againPhotos);
        windowAgainFigures(work + QStringLiteral("/window-home"), againPhotos, cl.value(againOpt).split(u','), reps);
    }

    if (want("mixed")) {
        const QStringList mixed = bench::ensureMixedPictures(work + QStringLiteral("/mixed"), cl.value(mixedOpt).toInt());
        bytes = bench::warmPageCache(mixed);
        print("mixed_mean_file_mb", mixed.isEmpty() ? 0.0 : double(bytes) / mixed.size() / (1 << 20), 2);
        if (!mixed.isEmpty())
            for (int size : {100, 350})
                loadFigures(QStringLiteral("mixed"), mixed, size, reps, vips, work);
    }

    if (want("png")) {
        bench::PictureSet set{work + QStringLiteral("/png"), cl.value(pngOpt).toInt(), pngSize.width(),
                              pngSize.height(), "png"};
        const QStringList pngs = bench::ensurePictures(set);
        bytes = bench::warmPageCache(pngs);
        print("png_mean_file_mb", pngs.isEmpty() ? 0.0 : double(bytes) / pngs.size() / (1 << 20), 2);
        if (!pngs.isEmpty()) {
            for (int size : {100, 350})
                loadFigures(QStringLiteral("png"), pngs, size, reps, vips, work);
            qualityFigures(QStringLiteral("png"), pngs, {100, 350});
            memoryFigures(QStringLiteral("png"), set.folder, int(pngs.size()), 350);
        }
        // Screenshots, and a folder of wallpapers from 400x225 to 3840x2160,
        // plain and Adam7-interlaced.
        const QList<QSize> wallpaperSizes = {{400, 225}, {1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}, {1366, 768}};
        struct Named {
            const char *tag;
            bench::PictureSet set;
        };
        bench::PictureSet screens{work + QStringLiteral("/png_screens"), 20, 1920, 1080, "png"};
        screens.screenshot = true;
        bench::PictureSet walls{work + QStringLiteral("/png_wallpapers"), 54, 0, 0, "png"};
        walls.sizes = wallpaperSizes;
        bench::PictureSet interlaced = walls;
        interlaced.folder = work + QStringLiteral("/png_interlaced");
        interlaced.interlaced = true;
        for (const Named &n : {Named{"png_screens", screens}, Named{"png_wallpapers", walls}, Named{"png_interlaced", interlaced}}) {
            const QString tag = QString::fromLatin1(n.tag);
            const QStringList files = bench::ensurePictures(n.set);
            const qint64 total = bench::warmPageCache(files);
            print(tag + "_mean_file_mb", double(total) / qMax(1, int(files.size())) / (1 << 20), 2);
            loadFigures(tag, files, 100, reps, vips, work);
            qualityFigures(tag, files, {100});
            if (n.set.screenshot)
                continue;
            memoryFigures(tag, n.set.folder, int(files.size()), 100);
        }
        // A folder as people keep them: photos saved as PNG among
        // screenshots, by name in turn (links to the two sets).
        const QString realLike = work + QStringLiteral("/png_reallike");
        QDir(realLike).removeRecursively();
        QDir().mkpath(realLike);
        const QStringList shots = bench::ensurePictures(screens);
        for (qsizetype i = 0; i < std::max(pngs.size(), shots.size()); ++i) {
            if (i < pngs.size())
                QFile::link(pngs[i], realLike + QStringLiteral("/%1a.png").arg(i, 4, 10, QLatin1Char('0')));
            if (i < shots.size())
                QFile::link(shots[i], realLike + QStringLiteral("/%1b.png").arg(i, 4, 10, QLatin1Char('0')));
        }
        const QStringList realFiles = pictureFiles(realLike);
        print("png_reallike_files", qint64(realFiles.size()));
        for (int size : {100, 350})
            loadFigures(QStringLiteral("png_reallike"), realFiles, size, reps, vips, work);
        memoryFigures(QStringLiteral("png_reallike"), realLike, int(realFiles.size()), 350);

        // The copy command's whole decode of a 75-megapixel PNG, through a
        // helper as the window asks it.
        bench::PictureSet big{work + QStringLiteral("/png_75mp"), 1, 10000, 7500, "png"};
        const QStringList bigFiles = bench::ensurePictures(big);
        bench::warmPageCache(bigFiles);
        std::vector<double> wholeMs;
        for (int r = 0; r < reps; ++r) {
            QElapsedTimer clock;
            clock.start();
            try {
                wholeMs.push_back(decoding::decodeWhole(bigFiles.first()).isNull() ? -1 : ms(clock.nsecsElapsed()));
            } catch (const platform::Error &) {
                wholeMs.push_back(-1);
            }
        }
        print("png_75mp_file_mb", double(QFileInfo(bigFiles.first()).size()) / (1 << 20), 2);
        print("png_75mp_whole_decode_ms", median(wholeMs), 1);
    }

    if (want("memory")) {
        if (cl.positionalArguments().isEmpty()) {
            bench::PictureSet set{photoFolder, memCount, photoSize.width(), photoSize.height()};
            bench::warmPageCache(bench::ensurePictures(set));
        }
        memoryFigures(QStringLiteral("photos"), photoFolder, memCount, 350);
        bench::PictureSet prog{work + QStringLiteral("/progressive"), cl.value(progOpt).toInt(), photoSize.width(),
                               photoSize.height()};
        prog.progressive = true;
        if (prog.count > 0) {
            const QStringList files = bench::ensurePictures(prog);
            bench::warmPageCache(files);
            memoryFigures(QStringLiteral("progressive"), prog.folder, prog.count, 350);
            loadFigures(QStringLiteral("progressive"), files, 350, 1, vips, work);
        }
    }

    // Progressive files of other encoders' scan scripts, and a folder with
    // one progressive file in four among baseline ones.
    if (want("progressive") && cl.positionalArguments().isEmpty()) {
        struct Scripted {
            const char *tag;
            bench::ScanScript script;
            int every;
        };
        for (const Scripted &s : {Scripted{"progressive_simple", bench::ScanScript::Simple, 1},
                                  Scripted{"progressive_dc_reversed", bench::ScanScript::DcReversed, 1},
                                  Scripted{"progressive_dc_approximation", bench::ScanScript::DcApproximation, 1},
                                  Scripted{"progressive_mixed", bench::ScanScript::Simple, 4}}) {
            const QString tag = QString::fromLatin1(s.tag);
            bench::PictureSet set{work + u'/' + tag, cl.value(progOpt).toInt(), photoSize.width(), photoSize.height()};
            set.scanScript = s.script;
            set.progressiveEvery = s.every;
            if (set.count <= 0)
                continue;
            const QStringList files = bench::ensurePictures(set);
            const qint64 total = bench::warmPageCache(files);
            print(qPrintable(tag + "_folder"), set.folder);
            print(tag + "_mean_file_mb", double(total) / files.size() / (1 << 20), 2);
            double oursAt100 = 0;
            for (const int size : {100, 350}) {
                const double wall = loadFigures(tag, files, size, reps, vips, work);
                if (size == 100)
                    oursAt100 = wall;
            }
            qualityFigures(tag, files, {100, 350});
            decodeFigures(tag, set.folder, 100);
            // The mixed folder's limit: its baseline files alone on the
            // floor, since the progressive ones cannot cost less than nothing.
            QStringList baseline;
            for (const QString &f : files)
                if (!isProgressive(f))
                    baseline << f;
            if (!baseline.isEmpty() && baseline.size() < files.size()) {
                std::vector<double> limit;
                for (int r = 0; r < reps; ++r)
                    limit.push_back(floorDecode(baseline, 100, QThread::idealThreadCount()).wallMs);
                print(tag + "_100_baseline_files", qint64(baseline.size()));
                print(tag + "_100_limit_ms", median(limit), 1);
                print(tag + "_100_ratio_to_limit", oursAt100 / median(limit), 3);
            }
        }
        // Peak memory of one decode of a 24-megapixel progressive file.
        bench::PictureSet big{work + QStringLiteral("/progressive_24mp"), 1, 6000, 4000};
        big.scanScript = bench::ScanScript::Simple;
        const QStringList bigFiles = bench::ensurePictures(big);
        bench::warmPageCache(bigFiles);
        if (!bigFiles.isEmpty()) {
            print("progressive_24mp_file_mb", double(QFileInfo(bigFiles.first()).size()) / (1 << 20), 2);
            decodeFigures(QStringLiteral("progressive_24mp"), bigFiles.first(), 100);
        }
    }

    if (want("growth") || want("paint") || want("window-small")) {
        bench::PictureSet set{work + QStringLiteral("/small"), 10000, 320, 240};
        const QStringList small = bench::ensurePictures(set);
        bench::warmPageCache(small);
        std::vector<int> counts;
        for (const QString &n : cl.value(growthOpt).split(u','))
            counts.push_back(n.toInt());
        if (want("window-small"))
            windowSmallFigures(work + QStringLiteral("/window-small-home"), small, counts, reps);
        if (const qint64 mb = cl.value(growthBudgetOpt).toLongLong(); mb > 0) {
            // Far thumbnails are not compacted below that: the load's own path alone.
            TBitmapList::SetPixelBudgetForTesting(mb << 20);
            TThumbnailCache::SetBudgetsForTesting(mb << 20, mb << 20);
            print("growth_budgets_mb", mb);
        }
        if (want("growth") || want("paint")) {
            THost host;
            if (want("growth"))
                growthFigures(small, counts, reps, host);
            else
                runLoad(host, small, 100);
            if (want("paint"))
                paintFigures(host);
        }
    }

    if (want("big")) {
        const QSize bigSize = wxh(cl.value(bigSizeOpt));
        const QString bigWork = cl.value(bigWorkOpt);
        bench::PictureSet set{bigWork + QStringLiteral("/photos"), cl.value(bigCountOpt).toInt(), bigSize.width(),
                              bigSize.height()};
        set.noiseScaledDown = qMax(1, cl.value(bigNoiseOpt).toInt());
        set.fractal = cl.value(bigTextureOpt) == QStringLiteral("fractal");
        const QStringList big = bench::ensurePictures(set);
        const qint64 bigBytes = bench::warmPageCache(big);
        print("big_input_folder", set.folder);
        print("big_input_pictures", QStringLiteral("%1 JPEGs of %2x%3, %4, %5 KB each on average")
                                        .arg(big.size())
                                        .arg(bigSize.width())
                                        .arg(bigSize.height())
                                        .arg(set.fractal ? QStringLiteral("fractal-like texture")
                                                         : QStringLiteral("noise of a photo scaled down %1 times").arg(set.noiseScaledDown))
                                        .arg(big.isEmpty() ? 0.0 : double(bigBytes) / big.size() / 1024, 0, 'f', 1));
        for (int size : {100, 350})
            bigFigures(set.folder, int(big.size()), size);
        bigListingFigures(bigWork + QStringLiteral("/home"), set.folder);
    }

    if (want("switch"))
        switchFigures(photos, reps);
    if (want("copy")) {
        // 75 megapixels of photo-like grain as PNG.
        bench::PictureSet set{work + QStringLiteral("/copy_75mp"), 1, 10000, 7500, "png"};
        const QStringList files = bench::ensurePictures(set);
        if (!files.isEmpty())
            copyFigures(files.first(), reps);
    }
    if (want("share")) {
        // 20 photos and 40 subfolders of 5 names each (only listed).
        const QString album = work + QStringLiteral("/share_album");
        bench::ensurePictures(bench::PictureSet{album, 20, 1600, 1200});
        for (int s = 0; s < 40; ++s) {
            const QString sub = album + QStringLiteral("/album %1").arg(s, 2, 10, QChar(u'0'));
            QDir().mkpath(sub);
            for (int i = 0; i < 5; ++i)
                QFile(sub + QStringLiteral("/DSC_%1.jpg").arg(i, 4, 10, QChar(u'0'))).open(QIODevice::WriteOnly);
        }
        shareFigures(album, qMax(3, reps));
    }
    if (want("listing")) {
        const QString home = work + QStringLiteral("/home");
        bench::ensureListingTree(home + QStringLiteral("/Pictures"), cl.value(listingFilesOpt).toInt(), 200, 100);
        listingFigures(home, qMax(3, reps));
    }

    TThumbnails::LoadThreads().waitForDone();
    return 0;
}
