// Decoding in the helper processes: the sandbox holds, and a helper that
// crashes, hangs or runs out of memory costs its one picture while the rest
// of the folder loads; closing the view does not wait for a hung helper.
#include "CaptionLabel.h"
#include "TestSupport.h"
#include "Thumbnails.h"
#include "decoding.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <map>
#include <mutex>
#include <set>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace testing;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true; // helpers run without their memory limit
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
// Its signal handling cannot serve the filter's traps: those rules are plain.
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif

QByteArray misbehaviour(const char *word) { return QByteArray("\xFF\xD8\xFF" "FOTRA-TEST ") + word + "\n"; }

// Running: a helper that ended is a zombie (Z), then dead (X), until its
// template has reaped it.
bool alive(qint64 pid)
{
    const QString state = testing::procStatus(pid, "State:");
    return ::kill(pid_t(pid), 0) == 0 && !state.startsWith(u'Z') && !state.startsWith(u'X');
}

// What a /proc link says, as it says it ("user:[4026531837]").
QByteArray link(const QString &path)
{
    char text[128] = {};
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), text, sizeof text - 1);
    return n > 0 ? QByteArray(text, n) : QByteArray();
}

// Whether this system lets an unprivileged process make a user namespace:
// tried in a child, so this process stays as it is.
bool userNamespacesAllowed()
{
    const pid_t child = ::fork();
    if (child == 0)
        _exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Set in a run of this suite that the suite itself starts where user
// namespaces are refused, as some systems do.
constexpr char kRefusedMarker[] = "FOTRA_TEST_NAMESPACES_REFUSED";

int warningsOfHelpers = 0;
QtMessageHandler previousHandler = nullptr;

void countHelperWarnings(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg && context.category && qstrcmp(context.category, "fotra.thumbnails") == 0)
        ++warningsOfHelpers;
    previousHandler(type, context, text);
}

bool writeAll(const char *path, const char *text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto n = ssize_t(std::strlen(text));
    const bool ok = ::write(fd, text, size_t(n)) == n;
    ::close(fd);
    return ok;
}

// Every open descriptor of this process, whatever it points at.
// Descriptors held, less the helpers' own sockets, pidfds and pixel
// buffers (and the template's socket): the pool keeps those per helper, and
// may hand a request to a helper that already has them instead of starting
// one. Or those alone (`helpers`).
int openDescriptors(bool helpers = false)
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int n = 0;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.' || ::atoi(e->d_name) == ::dirfd(dir))
            continue;
        char target[256] = {};
        const QByteArray link = QByteArray("/proc/self/fd/") + e->d_name;
        const bool own = ::readlink(link.constData(), target, sizeof target - 1) > 0 &&
                         (std::strncmp(target, "socket:", 7) == 0 || std::strncmp(target, "/memfd:fotra-pixels", 19) == 0 ||
                          std::strcmp(target, "anon_inode:[pidfd]") == 0);
        n += own == helpers;
    }
    ::closedir(dir);
    return n;
}

} // namespace

class TestDecoding : public QObject {
    Q_OBJECT

    QTemporaryDir FDir;
    QString path(const QString &name) const { return FDir.path() + "/" + name; }

private Q_SLOTS:
    void initTestCase()
    {
        // Before the first helper starts: they read it once, at start.
        qputenv("FOTRA_DECODER_TESTING", "1");
        QVERIFY(FDir.isValid());
        if (qEnvironmentVariableIsSet(kRefusedMarker))
            previousHandler = qInstallMessageHandler(countHelperWarnings);
    }

    void cleanupTestCase()
    {
        if (!qEnvironmentVariableIsSet(kRefusedMarker))
            return;
        qInstallMessageHandler(previousHandler);
        // Helpers were started and replaced many times over: said once.
        QCOMPARE(warningsOfHelpers, 1);
    }

    void whereNamespacesAreRefusedTheFilterHoldsAlone()
    {
        if (kThreadSanitized)
            QSKIP("ThreadSanitizer builds keep the filter's plain rules; the other builds check this");
        if (qEnvironmentVariableIsSet(kRefusedMarker)) {
            // This run: helpers share our namespaces and see our files.
            QVERIFY(makePicture(path(u"plain.png"_s), 40, 30));
            QCOMPARE(decoding::decodeThumbnail(path(u"plain.png"_s), 100).size(), QSize(40, 30));
            for (const qint64 pid : decoding::helperProcessIds())
                QCOMPARE(link(u"/proc/%1/ns/user"_s.arg(pid)), link(u"/proc/self/ns/user"_s));
            return;
        }
        if (!userNamespacesAllowed())
            QSKIP("this system refuses user namespaces: this whole run is that case");
        // The whole suite again, in a user namespace of its own that allows no
        // further one, so every helper runs under the filter alone.
        const QByteArray exe = QFile::encodeName(QCoreApplication::applicationFilePath());
        std::vector<QByteArray> env{QByteArray(kRefusedMarker) + "=1"};
        for (char **e = environ; *e; ++e)
            env.emplace_back(*e);
        std::vector<char *> envp;
        for (QByteArray &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char *argv[] = {const_cast<char *>(exe.constData()), const_cast<char *>("-silent"), nullptr};
        const QByteArray uidMap = "0 " + QByteArray::number(::geteuid()) + " 1";
        const QByteArray gidMap = "0 " + QByteArray::number(::getegid()) + " 1";
        const pid_t child = ::fork();
        if (child == 0) {
            // Only calls safe after fork until exec.
            if (::unshare(CLONE_NEWUSER) != 0 || !writeAll("/proc/self/setgroups", "deny") ||
                !writeAll("/proc/self/uid_map", uidMap.constData()) ||
                !writeAll("/proc/self/gid_map", gidMap.constData()) ||
                !writeAll("/proc/sys/user/max_user_namespaces", "0"))
                _exit(120);
            ::execve(argv[0], argv, envp.data());
            _exit(121);
        }
        QVERIFY(child > 0);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    void cleanup()
    {
        decoding::setDeadlineForTesting(std::chrono::milliseconds(0));
        // A load's last thread replaces its helpers: done before the next
        // test counts descriptors and processes.
        QVERIFY(waitForLoadThreads());
    }

    void helpersAreSandboxed()
    {
        QVERIFY(makePicture(path(u"plain.png"_s), 40, 30));
        QCOMPARE(decoding::decodeThumbnail(path(u"plain.png"_s), 100).size(), QSize(40, 30));
        const std::vector<qint64> pids = decoding::helperProcessIds();
        QVERIFY(!pids.empty());
        for (const qint64 pid : pids) {
            QCOMPARE(testing::procStatus(pid, "Seccomp:"), u"2"_s);
            QCOMPARE(testing::procStatus(pid, "NoNewPrivs:"), u"1"_s);
        }
    }

    // A helper gets its socket and nothing else of the viewer's: no
    // environment, standard streams on /dev/null, no descriptor the viewer
    // holds, close-on-exec or not.
    void helpersStartWithNothingOfTheViewers()
    {
        QVERIFY(makePicture(path(u"plain.png"_s), 40, 30));
        const int leaky = ::open("/dev/zero", O_RDONLY); // no close-on-exec
        QVERIFY(leaky >= 0);
        // A helper that crashed is ended; the next request starts a new one.
        QVERIFY(writeFile(path(u"crash.png"_s), misbehaviour("crash")));
        QVERIFY_THROWS_EXCEPTION(platform::Error, decoding::decodeThumbnail(path(u"crash.png"_s), 100));
        QCOMPARE(decoding::decodeThumbnail(path(u"plain.png"_s), 100).size(), QSize(40, 30));
        ::close(leaky);
        const qint64 pid = decoding::helperProcessIdsOf(0).front();
        const QString proc = u"/proc/%1/"_s.arg(pid);

        QMap<QString, QString> fds; // number -> what it points at
        for (const QString &fd : QDir(proc + u"fd"_s).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char target[256] = {};
            ::readlink(QFile::encodeName(proc + u"fd/"_s + fd).constData(), target, sizeof target - 1);
            fds[fd] = QString::fromLocal8Bit(target);
        }
        // Beyond these, only the wake-up descriptors its own threads made.
        for (const QString &fd : fds.keys())
            if (fd.toInt() > 3)
                QCOMPARE(fds.take(fd), u"anon_inode:[eventfd]"_s);
        QCOMPARE(fds.keys(), QStringList({u"0"_s, u"1"_s, u"2"_s, u"3"_s}));
        QCOMPARE(fds[u"0"_s], u"/dev/null"_s);
        QCOMPARE(fds[u"1"_s], u"/dev/null"_s);
        if (!kSanitized) // sanitizer builds keep stderr for their reports
            QCOMPARE(fds[u"2"_s], u"/dev/null"_s);
        QVERIFY(fds[u"3"_s].startsWith(u"socket:"_s));
        // Its own socket, not the one its template takes orders on.
        char templateSocket[256] = {};
        ::readlink(QFile::encodeName(u"/proc/%1/fd/3"_s.arg(decoding::templateProcessId())).constData(), templateSocket,
                   sizeof templateSocket - 1);
        QVERIFY(fds[u"3"_s] != QString::fromLocal8Bit(templateSocket));

        QFile environment(proc + u"environ"_s);
        QVERIFY(environment.open(QIODevice::ReadOnly));
        QList<QByteArray> variables = environment.readAll().split('\0');
        variables.removeAll(QByteArray());
        if (kSanitized)
            variables.removeIf([](const QByteArray &v) { return v.contains("SAN_OPTIONS="); });
        QCOMPARE(variables, QList<QByteArray>());
        // The testing hooks come by a flag instead.
        QFile cmdline(proc + u"cmdline"_s);
        QVERIFY(cmdline.open(QIODevice::ReadOnly));
        QVERIFY(cmdline.readAll().split('\0').contains("--testing"));
    }

    void helpersRunInNamespacesOfTheirOwnWithAnEmptyRoot()
    {
        if (!userNamespacesAllowed())
            QSKIP("this system refuses user namespaces: helpers run under the filter alone");
        QVERIFY(makePicture(path(u"plain.png"_s), 40, 30));
        QCOMPARE(decoding::decodeThumbnail(path(u"plain.png"_s), 100).size(), QSize(40, 30));
        const std::vector<qint64> pids = decoding::helperProcessIds();
        QVERIFY(!pids.empty());
        for (const qint64 pid : pids) {
            const QString proc = u"/proc/%1/"_s.arg(pid);
            for (const QString &ns : {u"user"_s, u"mnt"_s, u"pid"_s, u"net"_s, u"ipc"_s}) {
                QVERIFY(!link(proc + u"ns/"_s + ns).isEmpty());
                QVERIFY2(link(proc + u"ns/"_s + ns) != link(u"/proc/self/ns/"_s + ns), qPrintable(ns));
            }
            // Forked by the template, the first process of its PID namespace
            // and a child of ours.
            const qint64 from = decoding::templateProcessId();
            QCOMPARE(testing::procStatus(pid, "PPid:"), QString::number(from));
            QCOMPARE(testing::procStatus(from, "NSpid:").split(u'\t').last(), u"1"_s);
            QCOMPARE(testing::procStatus(from, "PPid:"), QString::number(::getpid()));
            if (!kSanitized) {
                const QStringList seen = QDir(proc + u"root"_s)
                                             .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
                QVERIFY2(seen.isEmpty(), qPrintable(seen.join(u' ')));
            }
            // No capability left in any of its threads.
            const QStringList tasks = QDir(proc + u"task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            QVERIFY(!tasks.isEmpty());
            for (const QString &task : tasks) {
                QFile status(proc + u"task/"_s + task + u"/status"_s);
                QVERIFY(status.open(QIODevice::ReadOnly));
                const QByteArray text = status.readAll();
                for (const char *field : {"CapEff:\t", "CapPrm:\t", "CapBnd:\t"})
                    QVERIFY2(text.contains(QByteArray(field) + "0000000000000000"), field);
                QVERIFY(text.contains("Seccomp:\t2"));
            }
        }
    }

    void aTakenOverHelperReachesNothingOutside_data()
    {
        // What a decoder taken over by a file tries, and what it must get.
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("result");
        const auto row = [](const char *what, const char *result) {
            QTest::newRow(what) << QString::fromLatin1(what) << QString::fromLatin1(result);
        };
        for (const char *what : {"kill", "tgkill", "tkill"})
            row(what, "-1 EPERM");
        for (const char *what : {"lower-viewer-nofile", "zero-other-fsize", "read-other-limit", "set-own-limit"})
            row(what, "-1 EPERM");
        for (const char *what : {"setown", "setsig", "setlease", "setlk", "ofd-setlk", "dupfd"})
            row(what, "-1 EPERM");
        for (const char *what : {"stat-shadow", "stat-passwd-empty-path-flag", "stat-passwd-from-picture"})
            row(what, "-1 EPERM");
        for (const char *what : {"statx-shadow", "statx-passwd-empty-path-flag"})
            row(what, "-1 ENOSYS");
        for (const char *what : {"open", "open-root", "socket", "fork", "thread", "thread-in-new-namespace", "ptrace", "mount",
                                 "unshare", "chroot", "exec", "memfd", "grow-file", "other-cpu-clock", "other-affinity",
                                 "executable-memory"})
            row(what, "-1 EPERM");
        // What a decode needs goes through: the attempts above are sound calls.
        row("read-own-limit", "0");
        row("stat-picture", "0");
        row("getfl", "1");
    }

    void aTakenOverHelperReachesNothingOutside()
    {
        if (kThreadSanitized)
            QSKIP("ThreadSanitizer builds keep the filter's plain rules; the other builds check this");
        QFETCH(QString, what);
        QFETCH(QString, result);
        // Another process of the user, and the viewer's own limits, which
        // must come out of the attempt as they went in.
        const pid_t other = ::fork();
        if (other == 0) {
            for (;;)
                ::pause();
        }
        QVERIFY(other > 0);
        rlimit ownBefore{}, otherBefore{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &ownBefore), 0);
        QCOMPARE(::prlimit(other, RLIMIT_FSIZE, nullptr, &otherBefore), 0);
        const QString name = path(u"escape.jpg"_s);
        QVERIFY(writeFile(name, misbehaviour(qPrintable(u"escape %1 %2"_s.arg(what).arg(other)))));
        QString report;
        try {
            decoding::decodeThumbnail(name, 100);
        } catch (const platform::Error &e) {
            report = e.message();
        }
        rlimit ownAfter{}, otherAfter{};
        ::getrlimit(RLIMIT_NOFILE, &ownAfter);
        ::prlimit(other, RLIMIT_FSIZE, nullptr, &otherAfter);
        const bool otherAlive = ::waitpid(other, nullptr, WNOHANG) == 0 && alive(other);
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        QCOMPARE(report, what + u' ' + result);
        QVERIFY(otherAlive);
        QCOMPARE(ownAfter.rlim_cur, ownBefore.rlim_cur);
        QCOMPARE(otherAfter.rlim_cur, otherBefore.rlim_cur);
    }

    void aMisbehavingHelperCostsOnlyItsPicture_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("crash") << misbehaviour("crash");
        QTest::newRow("hang") << misbehaviour("hang");
        QTest::newRow("exhaust") << misbehaviour("exhaust");
    }

    void aMisbehavingHelperCostsOnlyItsPicture()
    {
        QFETCH(QByteArray, bytes);
        if (kSanitized && bytes.contains("exhaust"))
            QSKIP("sanitizer builds give the helpers no memory limit");
        decoding::setDeadlineForTesting(std::chrono::milliseconds(1500));
        QTemporaryDir dir;
        QStringList files;
        for (int i = 0; i < 6; ++i) {
            const QString name = dir.path() + QStringLiteral("/%1.png").arg(i);
            if (i == 2)
                QVERIFY(writeFile(name, bytes));
            else
                QVERIFY(makePicture(name, 30 + i, 20));
            files << name;
        }
        TThumbnails view;
        view.resize(600, 400);
        view.Files() = files;
        view.Execute();
        QVERIFY(waitForLoad(&view, 120000));
        QCOMPARE(view.Count(), 6);
        for (int i = 0; i < 6; ++i) {
            if (i == 2) {
                QVERIFY(!view.Bitmap(i));
                continue;
            }
            QVERIFY2(view.Bitmap(i), qPrintable(files[i]));
            QCOMPARE(view.Bitmap(i)->size(), QSize(30 + i, 20));
        }
        // The next picture gets a fresh helper.
        QCOMPARE(decoding::decodeThumbnail(files[0], 100).size(), QSize(30, 20));
    }

    // A helper that breaks the protocol, as a decoder taken over by its file
    // could, costs that file its entry (or the copy its picture), leaks no
    // descriptor into the viewer, and is replaced.
    void aLyingHelperCostsOnlyItsPicture_data()
    {
        QTest::addColumn<QByteArray>("word");
        QTest::addColumn<bool>("whole");
        // A thumbnail's one answer is Done with its size, the pixels in the
        // helper's thumbnail buffer; "unwritten" says done at the size of
        // the thumbnail before it, whose pixels the buffer held.
        for (const char *word : {"oversize", "descriptor", "two-descriptors", "many-descriptors", "twice", "stale",
                                 "wrong-number", "wrong-version", "short", "long", "garbage", "unwritten", "done-first",
                                 "size-answer", "empty"})
            QTest::newRow(word) << QByteArray(word) << false;
        for (const char *word : {"over-limit", "descriptor", "two-descriptors", "twice", "stale", "unwritten",
                                 "done-first", "empty"})
            QTest::newRow(QByteArray("whole, ").append(word).constData()) << QByteArray(word) << true;
    }
    void aLyingHelperCostsOnlyItsPicture()
    {
        QFETCH(QByteArray, word);
        QFETCH(bool, whole);
        const QString honest = path(u"honest.png"_s), liar = path(u"liar.png"_s);
        QVERIFY(makePicture(honest, 300, 200));
        QVERIFY(writeFile(liar, misbehaviour(word.constData())));
        const QSize expected = whole ? QSize(300, 200) : QSize(100, 66);
        const auto decode = [whole](const QString &file) {
            return whole ? decoding::decodeWhole(file) : decoding::decodeThumbnail(file, 100);
        };
        const QImage reference = decode(honest);
        QCOMPARE(reference.size(), expected);
        // A thumbnail's helper stays for the next file of its tenancy, the
        // liar; a whole picture's ends with it, and so leaves the rest.
        const auto running = [whole] { return whole ? decoding::helperProcessIds() : decoding::helperProcessIdsOf(0); };
        const std::vector<qint64> before = running();
        QVERIFY(whole || !before.empty());
        const qint64 liarPid = whole ? 0 : before.front(); // the first of its tenancy is asked first
        const int descriptors = openDescriptors();

        bool failed = false;
        QImage got;
        try {
            got = decode(liar);
        } catch (const platform::Error &) {
            failed = true;
        }
        if (word == "stale") {
            // Its own answer is honest; the next request's is what it spoils.
            QVERIFY(!failed);
            QCOMPARE(got.size(), QSize(4, 4));
            QCOMPARE(got.pixelColor(0, 0), QColor(Qt::red));
            try {
                QCOMPARE(decode(honest), reference); // never the stale red
            } catch (const platform::Error &) {
            }
        } else {
            QVERIFY(failed);
        }
        if (!whole)
            QVERIFY2(!alive(liarPid), "the lying helper stays in service");
        QCOMPARE(decode(honest).size(), expected);
        const std::vector<qint64> after = running();
        if (whole) {
            QCOMPARE(after, before);
        } else {
            QVERIFY(std::find(after.begin(), after.end(), liarPid) == after.end());
            QCOMPARE(after.size(), before.size());
        }
        QCOMPARE(openDescriptors(), descriptors);
        QVERIFY(openDescriptors(true) <= 3 * int(decoding::helperProcessIds().size()) + 1);
    }

    // Small files go to a helper several at a time. A file whose decoder
    // lies, crashes or breaks the rules of such a request costs only its own
    // thumbnail: the others come back as they do alone, no descriptor leaks
    // and the helper is replaced.
    void aLiarAmongSeveralFilesCostsOnlyItsOwn_data()
    {
        QTest::addColumn<QByteArray>("word");
        QTest::addColumn<int>("at"); // the liar's place among four files
        for (const char *word : {"fewer", "more", "slot-unwritten", "short", "long", "garbage", "descriptor",
                                 "wrong-number", "oversize", "unwritten", "stale", "crash"})
            QTest::newRow(word) << QByteArray(word) << 1;
        QTest::newRow("slot-unwritten, first") << QByteArray("slot-unwritten") << 0;
        QTest::newRow("fewer, last") << QByteArray("fewer") << 3;
    }
    void aLiarAmongSeveralFilesCostsOnlyItsOwn()
    {
        QFETCH(QByteArray, word);
        QFETCH(int, at);
        QStringList files;
        std::vector<QImage> alone;
        for (int i = 0; i < 3; ++i) {
            files << path(u"honest%1.png"_s.arg(i));
            QVERIFY(makePicture(files.back(), 120 + 30 * i, 80));
            alone.push_back(decoding::decodeThumbnail(files.back(), 100)); // its helper is running
        }
        QVERIFY(writeFile(path(u"liar.png"_s), misbehaviour(word.constData())));
        files.insert(at, path(u"liar.png"_s));
        alone.insert(alone.begin() + at, QImage());
        const std::vector<qint64> before = decoding::helperProcessIdsOf(0);
        const int descriptors = openDescriptors();

        const std::vector<decoding::ThumbnailOutcome> got = decoding::decodeThumbnails(files, 100);
        QCOMPARE(int(got.size()), 4);
        for (int i = 0; i < 4; ++i) {
            if (i == at + 1 && word == "stale" && got[size_t(i)].image.isNull()) {
                // Its request may have met the stale answer, as alone.
            } else if (i != at) {
                QCOMPARE(got[size_t(i)].image, alone[size_t(i)]);
            } else if (word == "stale" || word == "slot-unwritten") {
                // Alone, its own answer is honest (a stale one spoils the
                // next request's, which a fresh helper then takes).
                QCOMPARE(got[size_t(i)].image.size(), word == "stale" ? QSize(4, 4) : QSize(8, 8));
            } else {
                QVERIFY(got[size_t(i)].image.isNull());
                QVERIFY(!got[size_t(i)].error.isEmpty());
            }
        }
        QVERIFY2(!alive(before.front()), "the lying helper stays in service");
        for (int i = 0; i < 4; ++i) {
            if (i != at) {
                try {
                    QCOMPARE(decoding::decodeThumbnail(files[i], 100), alone[size_t(i)]);
                } catch (const platform::Error &) {
                    QVERIFY(word == "stale" && i == at + 1); // the stale answer, met now
                    QCOMPARE(decoding::decodeThumbnail(files[i], 100), alone[size_t(i)]);
                }
            }
        }
        QCOMPARE(openDescriptors(), descriptors);
        QVERIFY(openDescriptors(true) <= 3 * int(decoding::helperProcessIds().size()) + 1);
        const std::vector<qint64> after = decoding::helperProcessIdsOf(0);
        QCOMPARE(after.size(), before.size());
        QVERIFY(std::find(after.begin(), after.end(), before.front()) == after.end());
    }

    // A refusal's text goes to the log: bounded, and with no character that
    // could steer a terminal or reorder what follows it.
    void aRefusalIsBoundedPlainText()
    {
        QVERIFY(writeFile(path(u"refusal.png"_s), misbehaviour("refusal")));
        QVERIFY(makePicture(path(u"plain.png"_s), 40, 30));
        QCOMPARE(decoding::decodeThumbnail(path(u"plain.png"_s), 100).size(), QSize(40, 30));
        const qint64 pid = decoding::helperProcessIdsOf(0).front();
        QString message;
        try {
            decoding::decodeThumbnail(path(u"refusal.png"_s), 100);
        } catch (const platform::Error &e) {
            message = e.message();
        }
        QVERIFY(message.startsWith(u"<b>"_s)); // only text, shown as such
        QCOMPARE(message.size(), 200);
        for (const QChar c : message)
            QVERIFY2(c.unicode() >= 0x20 && c.category() != QChar::Other_Format && c.category() != QChar::Other_Control,
                     qPrintable(QString::number(c.unicode(), 16)));
        QVERIFY(message.contains(QChar::ReplacementCharacter));
        QVERIFY(alive(pid)); // a refusal is no fault of the protocol
    }

    void theCopyCommandGetsTheLoadErrorFromACrashedHelper()
    {
        QVERIFY(writeFile(path(u"crash.jpg"_s), misbehaviour("crash")));
        QString message;
        try {
            decoding::decodeWhole(path(u"crash.jpg"_s));
        } catch (const platform::Error &e) {
            message = e.message();
        }
        QCOMPARE(message, u"ビットマップの読み込みに失敗しました (%1)。"_s.arg(path(u"crash.jpg"_s)));
        QVERIFY(makePicture(path(u"after.png"_s), 300, 200));
        QCOMPARE(decoding::decodeWhole(path(u"after.png"_s)).size(), QSize(300, 200));
    }

    // A folder may hold links to anything and files of every kind. Only
    // pictures reach a helper: anything else gets its empty entry, and the
    // copy command its error, without being handed over.
    void aFolderHandsHelpersOnlyPictures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("make"); // "link <target>", or what is made in place
        QTest::addColumn<bool>("shown");
        const auto row = [](const char *tag, const char *name, const QString &make, bool shown) {
            QTest::newRow(tag) << QString::fromLatin1(name) << make << shown;
        };
        row("link to the viewer's environment", "env.png", u"link /proc/self/environ"_s, false);
        row("link to the viewer's memory", "mem.jpg", u"link /proc/self/mem"_s, false);
        row("link to the viewer's maps", "maps.bmp", u"link /proc/self/maps"_s, false);
        for (const char *file : {"/sys/kernel/uevent_seqnum", "/sys/kernel/mm/transparent_hugepage/enabled",
                                 "/sys/class/net/lo/address"})
            if (QFile::exists(QString::fromLatin1(file))) {
                row("link to a /sys file", "sys.tif", u"link "_s + QString::fromLatin1(file), false);
                break;
            }
        row("link to /dev/zero", "zero.jpg", u"link /dev/zero"_s, false);
        row("FIFO", "fifo.png", u"fifo"_s, false);
        row("socket", "socket.png", u"socket"_s, false);
        row("link to a private key", "key.jpg", u"link ../secret/id_ed25519"_s, false);
        row("empty file", "empty.png", u"empty"_s, false);
        row("GIF named .png", "gif.png", u"gif"_s, false);
        row("link loop", "loop.png", u"link loop.png"_s, false);
        row("relative link to a picture elsewhere", "there.png", u"link ../other/picture.png"_s, true);
    }
    void aFolderHandsHelpersOnlyPictures()
    {
        QFETCH(QString, name);
        QFETCH(QString, make);
        QFETCH(bool, shown);
        QTemporaryDir dir;
        const QString folder = dir.path() + u"/folder"_s;
        QVERIFY(makePicture(folder + u"/good.png"_s, 40, 30));
        QVERIFY(makePicture(dir.path() + u"/other/picture.png"_s, 30, 20));
        QVERIFY(writeFile(dir.path() + u"/secret/id_ed25519"_s,
                          "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n"));
        const QString entry = folder + u'/' + name;
        const QByteArray native = QFile::encodeName(entry);
        if (make.startsWith(u"link "_s)) {
            QCOMPARE(::symlink(QFile::encodeName(make.mid(5)).constData(), native.constData()), 0);
        } else if (make == u"fifo"_s) {
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        } else if (make == u"socket"_s) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            QVERIFY(size_t(native.size()) < sizeof address.sun_path);
            std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            ::close(fd);
        } else if (make == u"empty"_s) {
            QVERIFY(writeFile(entry, QByteArray()));
        } else if (make == u"gif"_s) {
            QVERIFY(writeFile(entry, QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00;", 19)));
        }

        const qint64 handedBefore = decoding::filesHandedOver();
        TThumbnails view;
        view.resize(600, 400);
        view.Files() = {entry, folder + u"/good.png"_s};
        view.Execute();
        QVERIFY(waitForLoad(&view));
        QVERIFY(waitForLoadThreads());
        QCOMPARE(view.Count(), 2);
        QVERIFY(view.Bitmap(1));
        QCOMPARE(view.Bitmap(1)->size(), QSize(40, 30));
        QCOMPARE(view.Bitmap(0) != nullptr, shown);
        if (shown)
            QCOMPARE(view.Bitmap(0)->size(), QSize(30, 20));
        QCOMPARE(decoding::filesHandedOver() - handedBefore, shown ? 2 : 1);
        if (!shown) {
            QVERIFY_THROWS_EXCEPTION(platform::Error, decoding::decodeWhole(entry));
            QCOMPARE(decoding::filesHandedOver() - handedBefore, 1);
        }
    }

    // A helper serves one folder: the helpers that served a load end with
    // it, and the next folder's load is served by others.
    void eachFolderIsServedByHelpersOfItsOwn()
    {
        class TWatchingView : public TThumbnails {
        public:
            ~TWatchingView() override { StopLoading(); }
            std::set<qint64> TakeServed()
            {
                std::lock_guard lock(FMutex);
                return std::exchange(FServed, {});
            }
            TThumbnailPair OpenFile(const QString &filename) const override
            {
                TThumbnailPair pair = TThumbnails::OpenFile(filename);
                const std::vector<qint64> ids = decoding::helperProcessIdsOf(decoding::currentTenancy());
                std::lock_guard lock(FMutex);
                FServed.insert(ids.begin(), ids.end());
                return pair;
            }

        private:
            mutable std::mutex FMutex;
            mutable std::set<qint64> FServed;
        };
        QTemporaryDir dir;
        const auto folder = [&](const QString &name) {
            QStringList files;
            for (int i = 0; i < 8; ++i) {
                files << dir.path() + u"/%1/%2.png"_s.arg(name).arg(i);
                makePicture(files.back(), 300 + i, 200);
            }
            return files;
        };
        TWatchingView view;
        view.resize(600, 400);
        std::set<qint64> earlier;
        for (const QString &name : {u"a"_s, u"b"_s}) {
            view.Files() = folder(name);
            view.Execute();
            QVERIFY(waitForLoad(&view));
            QVERIFY(waitForLoadThreads());
            for (int i = 0; i < 8; ++i)
                QVERIFY(view.Bitmap(i));
            const std::set<qint64> served = view.TakeServed();
            QVERIFY(!served.empty());
            for (const qint64 pid : served) {
                QVERIFY2(!alive(pid), "a helper outlived its folder's load");
                QVERIFY2(!earlier.count(pid), "a helper served two folders");
            }
            earlier.insert(served.begin(), served.end());
        }
    }

    // A helper serves a bounded number of files, even of one folder: what a
    // file that takes it over sees of the folder's later files.
    void aHelperServesABoundedNumberOfFiles()
    {
        QTemporaryDir dir;
        QStringList files;
        for (int i = 0; i < 1100; ++i) {
            files << dir.path() + u"/%1.png"_s.arg(i);
            QVERIFY(makePicture(files.back(), 8, 8));
        }
        const std::atomic<bool> cancelled{false};
        const decoding::CancelScope scope(cancelled, decoding::newTenancy());
        std::map<qint64, int> served; // files each helper was handed
        qint64 serving = 0;
        for (qsizetype i = 0; i < files.size(); i += 4) {
            for (const decoding::ThumbnailOutcome &o : decoding::decodeThumbnails(files.mid(i, 4), 100))
                QVERIFY(!o.image.isNull());
            // One thread asks: one helper at a time, gone once it has had its share.
            const std::vector<qint64> ids = decoding::helperProcessIdsOf(decoding::currentTenancy());
            QVERIFY(ids.size() <= 1);
            QVERIFY(!ids.empty() || serving != 0);
            if (!ids.empty())
                serving = ids.front();
            served[serving] += 4;
            if (ids.empty())
                serving = 0;
        }
        QVERIFY(served.size() >= 2);
        for (const auto &[pid, count] : served)
            QVERIFY2(count <= 1000, qPrintable(u"helper %1 was handed %2 files"_s.arg(pid).arg(count)));
        decoding::endTenancy(decoding::currentTenancy());
    }

    // A terabyte that stores a few bytes, a JPEG's header and then a hole:
    // its helper gets the time of what the file stores, so the folder
    // settles, and every other picture shows.
    void aSparseGiantCostsOnlyItsOwnEntry()
    {
        QTemporaryDir dir;
        QStringList files;
        for (int i = 0; i < 6; ++i) {
            files << dir.path() + u"/%1.jpg"_s.arg(i);
            if (i != 2) {
                QVERIFY(makePicture(files.back(), 60 + i, 40));
                continue;
            }
            QFile giant(files.back());
            QVERIFY(giant.open(QIODevice::WriteOnly));
            giant.write(QByteArray("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20));
            QVERIFY(giant.resize(qint64(1) << 40));
        }
        TThumbnails view;
        view.resize(600, 400);
        view.Files() = files;
        view.Execute();
        QVERIFY(waitForLoad(&view, 300000));
        QCOMPARE(view.Count(), 6);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(view.Bitmap(i) != nullptr, i != 2);
    }

    // A file that crashes, spins or exhausts its helper, wherever it stands
    // among the files of one call, costs its own thumbnail alone.
    void aFailingFileAmongManyCostsOnlyItsOwn_data()
    {
        QTest::addColumn<QByteArray>("word");
        QTest::addColumn<int>("at"); // of six files: a request of four, then one of two
        for (const char *word : {"crash", "hang", "exhaust"})
            for (const int at : {0, 2, 3, 5})
                QTest::addRow("%s at %d", word, at) << QByteArray(word) << at;
    }
    void aFailingFileAmongManyCostsOnlyItsOwn()
    {
        QFETCH(QByteArray, word);
        QFETCH(int, at);
        if (kSanitized && word == "exhaust")
            QSKIP("sanitizer builds give the helpers no memory limit");
        decoding::setDeadlineForTesting(std::chrono::milliseconds(1500));
        QTemporaryDir dir;
        QStringList files;
        for (int i = 0; i < 6; ++i) {
            files << dir.path() + u"/%1.png"_s.arg(i);
            QVERIFY(i == at ? writeFile(files.back(), misbehaviour(word.constData()))
                            : makePicture(files.back(), 50 + i, 30));
        }
        const std::vector<decoding::ThumbnailOutcome> got = decoding::decodeThumbnails(files, 100);
        QCOMPARE(int(got.size()), 6);
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(got[size_t(i)].image.isNull(), i == at);
            QCOMPARE(got[size_t(i)].error.isEmpty(), i != at);
            if (i != at)
                QCOMPARE(got[size_t(i)].image.size(), QSize(50 + i, 30));
        }
    }

    void closingMidLoadEndsAHungHelper()
    {
        // A deadline far beyond the test's patience: only the close may end it.
        decoding::setDeadlineForTesting(std::chrono::minutes(10));
        QTemporaryDir dir;
        QStringList files;
        for (int i = 0; i < 4; ++i) {
            const QString name = dir.path() + QStringLiteral("/%1.jpg").arg(i);
            QVERIFY(writeFile(name, misbehaviour("hang")));
            files << name;
        }
        auto *view = new TThumbnails;
        view->Files() = files;
        view->Execute();
        // Wait until the helpers are spinning on the files.
        std::vector<qint64> spinning;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     spinning.clear();
                                     for (const qint64 pid : decoding::helperProcessIds(true))
                                         if (testing::procStatus(pid, "State:").startsWith(u'R'))
                                             spinning.push_back(pid);
                                     return !spinning.empty();
                                 }()),
                                 20000);
        // The view goes without waiting for its loading threads; they end
        // the helpers they were waiting for on their own.
        delete view;
        for (const qint64 pid : spinning)
            QTRY_VERIFY2_WITH_TIMEOUT(!alive(pid), "the hung helper outlived the view", 10000);
    }
};

FOTRA_TEST_MAIN(TestDecoding)
#include "tst_decoding.moc"
