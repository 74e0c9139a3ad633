// A slow or hung share, for the tests and the benchmark: shows a folder
// read-only through FUSE, answering each listing after --list-ms and each
// look-up after --lookup-ms. While the file ".hold" exists in the shown
// folder, listing a folder whose name starts with "hung" and looking up a
// file whose path has a part that does never return; deleting it lets them
// go.
//
//   fotra_slowfs SOURCE MOUNTPOINT [--list-ms N] [--lookup-ms N]
//
// Runs in the foreground until unmounted or sent SIGTERM.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static char gSource[PATH_MAX];
static char gHold[PATH_MAX + 8];
static int gListMs, gLookupMs;

static void sleepMs(int ms)
{
    timespec t{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

static void real(char out[PATH_MAX], const char *path) { snprintf(out, PATH_MAX, "%s%s", gSource, path); }

// Whether the last component of `path`, or with `anyPart` any of them,
// starts with "hung", while held.
static bool hung(const char *path, bool anyPart)
{
    const char *last = strrchr(path, '/');
    const bool named = anyPart ? strstr(path, "/hung") != nullptr : strncmp(last ? last + 1 : path, "hung", 4) == 0;
    return named && access(gHold, F_OK) == 0;
}

static void waitWhileHung(const char *path, bool anyPart)
{
    while (hung(path, anyPart))
        sleepMs(20);
}

static void *slowInit(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    (void)conn;
    // Every look-up and listing reaches us, as on a share that caches nothing.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 0;
    return nullptr;
}

static int slowGetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    (void)fi;
    char p[PATH_MAX];
    real(p, path);
    if (strcmp(path, "/") != 0)
        sleepMs(gLookupMs);
    if (lstat(p, st) != 0)
        return -errno;
    if (!S_ISDIR(st->st_mode))
        waitWhileHung(path, true);
    return 0;
}

static int slowOpendir(const char *path, struct fuse_file_info *fi)
{
    char p[PATH_MAX];
    real(p, path);
    sleepMs(gListMs);
    waitWhileHung(path, false);
    DIR *d = opendir(p);
    if (!d)
        return -errno;
    fi->fh = uint64_t(uintptr_t(d));
    return 0;
}

static int slowReaddir(const char *path, void *buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info *fi,
                       enum fuse_readdir_flags flags)
{
    (void)path, (void)offset, (void)flags;
    DIR *d = reinterpret_cast<DIR *>(uintptr_t(fi->fh));
    rewinddir(d);
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        st.st_mode = (mode_t)DTTOIF(e->d_type);
        if (filler(buf, e->d_name, &st, 0, fuse_fill_dir_flags(0)))
            break;
    }
    return 0;
}

static int slowReleasedir(const char *path, struct fuse_file_info *fi)
{
    (void)path;
    closedir(reinterpret_cast<DIR *>(uintptr_t(fi->fh)));
    return 0;
}

static int slowOpen(const char *path, struct fuse_file_info *fi)
{
    char p[PATH_MAX];
    real(p, path);
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    const int fd = open(p, O_RDONLY);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int slowRead(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    (void)path;
    const ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int slowRelease(const char *path, struct fuse_file_info *fi)
{
    (void)path;
    close((int)fi->fh);
    return 0;
}

static fuse_operations Operations()
{
    fuse_operations ops{};
    ops.getattr = slowGetattr;
    ops.open = slowOpen;
    ops.read = slowRead;
    ops.release = slowRelease;
    ops.opendir = slowOpendir;
    ops.readdir = slowReaddir;
    ops.releasedir = slowReleasedir;
    ops.init = slowInit;
    return ops;
}

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s SOURCE MOUNTPOINT [--list-ms N] [--lookup-ms N]\n", argv[0]);
        return 2;
    }
    if (!realpath(argv[1], gSource)) {
        perror(argv[1]);
        return 2;
    }
    std::strcpy(gHold, gSource);
    std::strcat(gHold, "/.hold");
    for (int i = 3; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--list-ms") == 0)
            gListMs = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--lookup-ms") == 0)
            gLookupMs = atoi(argv[i + 1]);
    }
    // Other users' processes too: the decoder helpers run under ids of their own.
    char foreground[] = "-f", option[] = "-o", options[] = "ro,allow_other,fsname=fotra-slowfs";
    char *fuseArgv[] = {argv[0], argv[2], foreground, option, options, nullptr};
    const fuse_operations ops = Operations();
    return fuse_main(5, fuseArgv, &ops, nullptr);
}
