// The PNG codec alone, in this process on one thread, against the plain
// scaled decode (QImageReader) of the same files: for timing and profiling
// it (perf record) without the viewer, its helpers and their pipes.
//   fotra_png_codec_bench [--reps N] [--box N] [--only ours|floor] FILE...
#include "codec.h"
#include "error.h"
#include "picture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QStringList>

#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Process CPU time so far, user plus system, in milliseconds: seconds times 1000 plus microseconds
// divided by 1000, so 1 s and 500000 µs give 1500.
double cpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Decodes through the codec straight from a descriptor and returns the width. It returns -1 when
// the file cannot be opened or the codec throws platform::Error, so a failure still adds to the
// sink.
qint64 ours(const QString &file, int box)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    qint64 width = -1;
    try {
        width = decoding::decodePng(fd, box).width();
    } catch (const platform::Error &) {
    }
    ::close(fd);
    return width;
}

// Baseline: QImageReader scaled to fit the box while decoding, or full size for a box of 0 or
// less. setScaledSize is called only when the fitted size differs from the stored one.
qint64 floorDecode(const QString &file, int box)
{
    QImageReader reader(file);
    const QSize stored = reader.size();
    const QSize target = box > 0 ? decoding::fitIntoBox(stored, box) : stored;
    if (target != stored)
        reader.setScaledSize(target);
    return reader.read().width();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Defaults are 5 repetitions and a box of 100. An option given without its value falls through
    // and is taken as a file name.
    int reps = 5, box = 100;
    QString only;
    QStringList files;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--reps") && i + 1 < args.size())
            reps = args[++i].toInt();
        else if (args[i] == QLatin1String("--box") && i + 1 < args.size())
            box = args[++i].toInt();
        else if (args[i] == QLatin1String("--only") && i + 1 < args.size())
            only = args[++i];
        else
            files << args[i];
    }
    if (files.isEmpty()) {
        std::fprintf(stderr, "usage: fotra_png_codec_bench [--reps N] [--box N] [--only ours|floor] FILE...\n");
        return 2;
    }
    qint64 sink = 0;
    // "floor" always runs before "ours". An --only value matching neither skips both and prints
    // just the sink.
    for (const char *name : {"floor", "ours"}) {
        if (!only.isEmpty() && only != QLatin1String(name))
            continue;
        const bool isOurs = name[0] == 'o';
        const double cpu0 = cpuMs();
        QElapsedTimer clock;
        clock.start();
        for (int r = 0; r < reps; ++r)
            for (const QString &f : files)
                sink += isOurs ? ours(f, box) : floorDecode(f, box);
        // Wall time is converted from nanoseconds to milliseconds, then split over every decode: 5
        // reps of 4 files taking 2000 ms give 100 ms per file.
        const double wall = double(clock.nsecsElapsed()) / 1e6, cpu = cpuMs() - cpu0;
        std::printf("%s_ms_per_file: %.2f\n%s_cpu_ms_per_file: %.2f\n", name, wall / (reps * files.size()), name,
                    cpu / (reps * files.size()));
    }
    // Printing the summed widths keeps every decode's result in use.
    std::printf("sink: %lld\n", sink);
    return 0;
}
