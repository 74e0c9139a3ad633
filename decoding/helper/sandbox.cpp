#include "sandbox.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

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

} // namespace

void limitMemory()
{
#ifndef FOTRA_SANITIZED
    // 2 GiB: the largest picture the codecs accept after their own checks
    // (a 100-megapixel one whole, 400 MB, or its 600 MB of progressive JPEG
    // coefficients) plus Qt and the thread arenas. Sanitizers reserve
    // terabytes of shadow memory and cannot run under any such limit.
    const rlim_t limit = rlim_t(2) << 30;
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
#endif
}

void enterSandbox()
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!ctx)
        _exit(70);
    int rc = 0;
    const auto allow = [&](int call) { rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0); };
    for (const int call :
         {SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(pwrite64),
          SCMP_SYS(lseek),
          SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(recvmsg), SCMP_SYS(sendmsg),
          SCMP_SYS(fcntl), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(brk),
          SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction),
          SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(getpid),
          SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(tgkill), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres),
          SCMP_SYS(gettimeofday), SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(sched_yield),
          SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom), SCMP_SYS(getrusage), SCMP_SYS(prlimit64),
          // the wake-up descriptors of the threads Qt's scaler starts
          SCMP_SYS(eventfd2), SCMP_SYS(pipe2), SCMP_SYS(poll), SCMP_SYS(ppoll)})
        allow(call);
    // Status of descriptors already open, never of a path.
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                           masked(3, AT_EMPTY_PATH, AT_EMPTY_PATH));
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(statx), 1,
                           masked(2, AT_EMPTY_PATH, AT_EMPTY_PATH));
    // Memory, never executable.
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, masked(2, PROT_EXEC, 0));
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, masked(2, PROT_EXEC, 0));
    // Threads (Qt's scaler may use some), never processes. clone3 passes its
    // flags in memory a filter cannot read: refused as unknown, glibc falls
    // back to clone.
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                           masked(0, CLONE_THREAD, CLONE_THREAD));
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    // libseccomp sets no-new-privileges before it loads the filter.
    if (rc != 0 || seccomp_load(ctx) != 0) {
        std::fputs("fotra-decoder: cannot enter the sandbox\n", stderr);
        _exit(70);
    }
    seccomp_release(ctx);
}

} // namespace decoding
