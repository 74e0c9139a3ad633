#include "sandbox.h"


#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <type_traits>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

extern char **environ;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FOTRA_SANITIZED 1
#endif

namespace decoding {
namespace {

// The argument `arg` with the bits of `mask` equal to `value` (libseccomp's
// own macros build it as a C compound literal).
scmp_arg_cmp masked(unsigned arg, scmp_datum_t mask, scmp_datum_t value)
{
    return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, mask, value};
}

scmp_arg_cmp equal(unsigned arg, scmp_datum_t value) { return scmp_arg_cmp{arg, SCMP_CMP_EQ, value, 0}; }

// ThreadSanitizer's own signal handling cannot serve a trapped call (the
// new thread it asks about crashes), so its builds keep the plain rules.
#if defined(__SANITIZE_THREAD__)
#elif defined(__x86_64__)
#define FOTRA_CAN_TRAP 1
auto &syscallArg(ucontext_t *uc, int i)
{
    static constexpr int kRegs[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10, REG_R8, REG_R9};
    return uc->uc_mcontext.gregs[kRegs[i]];
}
auto &syscallResult(ucontext_t *uc) { return uc->uc_mcontext.gregs[REG_RAX]; }
#elif defined(__aarch64__)
#define FOTRA_CAN_TRAP 1
auto &syscallArg(ucontext_t *uc, int i) { return uc->uc_mcontext.regs[i]; }
auto &syscallResult(ucontext_t *uc) { return uc->uc_mcontext.regs[0]; }
#endif

#ifdef FOTRA_CAN_TRAP
// Calls whose arguments a filter cannot judge trap here. glibc's fstat is
// newfstatat(fd, "", st, AT_EMPTY_PATH), and a filter cannot read the path:
// the empty-path form is served by the path-less fstat, whatever the path
// holds by then, every other form fails. pthread_getattr_np (sanitizers
// call it in every new thread) asks the affinity of the calling thread by
// its id: served for the calling thread or process only.
void serveTrappedCall(int, siginfo_t *info, void *context)
{
    auto *uc = static_cast<ucontext_t *>(context);
    const int savedErrno = errno;
    const auto served = [](long rc) { return rc == -1 ? -long(errno) : rc; };
    long result = -EPERM;
    if (info->si_syscall == SYS_newfstatat) {
        const auto *path = reinterpret_cast<const char *>(syscallArg(uc, 1));
        const auto flags = int(syscallArg(uc, 3));
        if (path && path[0] == 0 && (flags & AT_EMPTY_PATH))
            result = served(::syscall(SYS_fstat, int(syscallArg(uc, 0)), syscallArg(uc, 2)));
    } else if (info->si_syscall == SYS_sched_getaffinity) {
        const auto who = pid_t(syscallArg(uc, 0));
        if (who == 0 || who == ::getpid() || who == ::gettid())
            result = served(::syscall(SYS_sched_getaffinity, 0, syscallArg(uc, 1), syscallArg(uc, 2)));
    }
    syscallResult(uc) = std::decay_t<decltype(syscallResult(uc))>(result);
    errno = savedErrno;
}
#endif

bool writeProcFile(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

} // namespace

pid_t startInNamespaces(char **argv)
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC) != 0)
        return 0; // refused here: the filter alone
    // Root inside, so that the decoder keeps its capabilities in the new
    // namespace across exec, long enough to give up its file system.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        _exit(70);
    // The decoder is pid 1 of the new PID namespace and the viewer's own
    // child, so the viewer ends it, reaps it and reads its CPU time as it
    // did this process's. A raw clone leaves glibc's idea of the thread
    // unchanged, so the child does nothing but exec.
    std::vector<char *> args;
    for (char **arg = argv; *arg; ++arg)
        args.push_back(*arg);
    char inside[] = "--inside";
    args.push_back(inside);
    args.push_back(nullptr);
    const long child = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (child < 0)
        _exit(70);
    if (child == 0) {
        ::execve("/proc/self/exe", args.data(), environ);
        _exit(127);
    }
    return pid_t(child);
}

bool insideNamespaces(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--inside") == 0)
            return true;
    return false;
}

void leaveFileSystem()
{
#ifndef FOTRA_SANITIZED
    // An empty, read-only tmpfs becomes the root; the old one is detached,
    // so a path names nothing whatever the filter lets through. Sanitizer
    // builds keep the files their reports need.
    bool ok = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("fotra", "/tmp", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=555") == 0 &&
              ::chdir("/tmp") == 0 && ::syscall(SYS_pivot_root, ".", ".") == 0 && ::umount2(".", MNT_DETACH) == 0 &&
              ::chdir("/") == 0;
    if (!ok) {
        std::fputs("fotra-decoder: cannot leave the file system\n", stderr);
        _exit(70);
    }
#endif
    // No capability left, in the new user namespace or for any later exec.
    for (int cap = 0; cap <= 63; ++cap)
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL)
            break;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capset, &header, data) != 0)
        _exit(70);
}

void limitResources(bool inside)
{
    const auto limit = [](int resource, rlim_t value) {
        const rlimit rl{value, value};
        ::setrlimit(resource, &rl);
    };
#ifndef FOTRA_SANITIZED
    // 2 GiB: the largest picture the codecs accept after their own checks
    // (a 100-megapixel one whole, 400 MB, or its 600 MB of progressive JPEG
    // coefficients) plus Qt and the thread arenas. Sanitizers reserve
    // terabytes of shadow memory and cannot run under any such limit.
    limit(RLIMIT_AS, rlim_t(2) << 30);
#endif
    // Descriptors: stdio, the socket, a picture, its pixels and the wake-up
    // descriptors of Qt's scaling threads (up to two per core), with a
    // margin.
    const auto cores = rlim_t(std::max(1u, std::thread::hardware_concurrency()));
    limit(RLIMIT_NOFILE, 16 + 2 * cores);
    // The helper writes no file: the pixels go into the viewer's buffer
    // through a shared mapping, which asks for no growth.
    limit(RLIMIT_FSIZE, 0);
    // A crash leaves no image of the picture anywhere.
    limit(RLIMIT_CORE, 0);
    // Inside its own user namespace the count is of the template's and its
    // helpers' threads alone (the kernel exempts a real root); outside it
    // would be of every process of the user. A helper has its threads and
    // the watchdog's; the viewer keeps one more than the cores and one for
    // whole pictures, and one may be ending as its successor starts.
    if (inside)
        limit(RLIMIT_NPROC, (cores + 3) * (cores + 2) + 4);
}

void enterSandbox()
{
#ifdef FOTRA_CAN_TRAP
    struct sigaction action{};
    action.sa_sigaction = serveTrappedCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGSYS, &action, nullptr) != 0)
        _exit(70);
#endif
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!ctx)
        _exit(70);
    // Inside its own PID namespace the helper is 1 to itself.
    const auto self = scmp_datum_t(::getpid());
    int rc = 0;
    const auto allow = [&](int call) { rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0); };
    for (const int call :
         {SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(pwrite64),
          SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(recvmsg), SCMP_SYS(sendmsg),
          SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
          SCMP_SYS(brk), SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(rt_sigprocmask),
          SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack), SCMP_SYS(exit),
          SCMP_SYS(exit_group), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(gettimeofday),
          SCMP_SYS(nanosleep), SCMP_SYS(sched_yield), SCMP_SYS(getrandom), SCMP_SYS(getrusage),
          // the wake-up descriptors of the threads Qt's scaler starts
          SCMP_SYS(eventfd2), SCMP_SYS(pipe2), SCMP_SYS(poll), SCMP_SYS(ppoll)})
        allow(call);
    // Signals to its own threads only (abort() raises through tgkill).
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, equal(0, self));
    // Its own limits, only read: getrlimit is prlimit64(0, r, NULL, old).
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, equal(0, 0), equal(2, 0));
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, equal(0, self), equal(2, 0));
    // Affinity of itself; another id traps, the handler serves the calling
    // thread's own (by asking for 0, which must not trap again).
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer asks for each new thread's by the thread's id, and
    // fails without it: any id, in its builds only.
    allow(SCMP_SYS(sched_getaffinity));
#else
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(sched_getaffinity), 1, equal(0, 0));
#ifdef FOTRA_CAN_TRAP
    rc |= seccomp_rule_add(ctx, SCMP_ACT_TRAP, SCMP_SYS(sched_getaffinity), 1,
                           scmp_arg_cmp{0, SCMP_CMP_NE, 0, 0});
#else
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(sched_getaffinity), 1, equal(0, self));
#endif
#endif
    // Clocks of its own: a negative id names another process's CPU clock.
    for (const int call : {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep)})
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1, masked(0, 0x80000000u, 0));
    // The commands of fcntl the helper uses: asking about its descriptors.
    // Never seals, owners, signals, leases or locks.
    for (const int command : {F_GETFD, F_SETFD, F_GETFL})
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1, equal(1, scmp_datum_t(command)));
    // No call that takes a path: fstat's form of newfstatat is served by the
    // handler above; Qt falls back to fstat when statx is missing.
#ifdef FOTRA_CAN_TRAP
    rc |= seccomp_rule_add(ctx, SCMP_ACT_TRAP, SCMP_SYS(newfstatat), 0);
#else
    // No handler for this processor yet: the empty root alone stops paths.
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1, masked(3, AT_EMPTY_PATH, AT_EMPTY_PATH));
#endif
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(statx), 0);
    // Memory, never executable.
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, masked(2, PROT_EXEC, 0));
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, masked(2, PROT_EXEC, 0));
    // No thread and no process: the threads a decode needs are started
    // before this (preloadCodecs), so their number is fixed with or without
    // namespaces. clone3 passes its flags in memory a filter cannot read:
    // refused as unknown, glibc falls back to clone, which is refused.
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    // Every thread, including any a library started before this point.
    rc |= seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
    // libseccomp sets no-new-privileges before it loads the filter.
    if (rc != 0 || seccomp_load(ctx) != 0) {
        std::fputs("fotra-decoder: cannot enter the sandbox\n", stderr);
        _exit(70);
    }
    seccomp_release(ctx);
}

} // namespace decoding
