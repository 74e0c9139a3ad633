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

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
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

QByteArray misbehaviour(const char *word) { return QByteArray("FOTRA-TEST ") + word + "\n"; }

bool alive(qint64 pid) { return ::kill(pid_t(pid), 0) == 0; }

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
int openDescriptors()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int n = 0;
    while (const dirent *e = ::readdir(dir))
        n += e->d_name[0] != '.';
    ::closedir(dir);
    return n - 1; // the listing's own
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

    void cleanup() { decoding::setDeadlineForTesting(std::chrono::milliseconds(0)); }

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
        const qint64 pid = decoding::helperProcessIds().front();
        const QString proc = u"/proc/%1/"_s.arg(pid);

        QMap<QString, QString> fds; // number -> what it points at
        for (const QString &fd : QDir(proc + u"fd"_s).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char target[256] = {};
            ::readlink(QFile::encodeName(proc + u"fd/"_s + fd).constData(), target, sizeof target - 1);
            fds[fd] = QString::fromLocal8Bit(target);
        }
        QCOMPARE(fds.keys(), QStringList({u"0"_s, u"1"_s, u"2"_s, u"3"_s}));
        QCOMPARE(fds[u"0"_s], u"/dev/null"_s);
        QCOMPARE(fds[u"1"_s], u"/dev/null"_s);
        if (!kSanitized) // sanitizer builds keep stderr for their reports
            QCOMPARE(fds[u"2"_s], u"/dev/null"_s);
        QVERIFY(fds[u"3"_s].startsWith(u"socket:"_s));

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
        QCOMPARE(decoding::decodeWhole(path(u"plain.png"_s)).size(), QSize(40, 30));
        const std::vector<qint64> pids = decoding::helperProcessIds();
        QVERIFY(!pids.empty());
        for (const qint64 pid : pids) {
            const QString proc = u"/proc/%1/"_s.arg(pid);
            for (const QString &ns : {u"user"_s, u"mnt"_s, u"pid"_s, u"net"_s, u"ipc"_s}) {
                QVERIFY(!link(proc + u"ns/"_s + ns).isEmpty());
                QVERIFY2(link(proc + u"ns/"_s + ns) != link(u"/proc/self/ns/"_s + ns), qPrintable(ns));
            }
            // The first process of its PID namespace, a child of ours.
            QCOMPARE(testing::procStatus(pid, "NSpid:").split(u'\t').last(), u"1"_s);
            QCOMPARE(testing::procStatus(pid, "PPid:"), QString::number(::getpid()));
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
        for (const char *what : {"open", "open-root", "socket", "fork", "thread-in-new-namespace", "ptrace", "mount",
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
        const QImage reference = decode(honest); // its helper is running
        QCOMPARE(reference.size(), expected);
        const std::vector<qint64> before = decoding::helperProcessIds();
        const qint64 liarPid = whole ? before.back() : before.front(); // the slot this thread gets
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
        QVERIFY2(!alive(liarPid), "the lying helper stays in service");
        QCOMPARE(decode(honest).size(), expected);
        const std::vector<qint64> after = decoding::helperProcessIds();
        QVERIFY(std::find(after.begin(), after.end(), liarPid) == after.end());
        QCOMPARE(after.size(), before.size());
        QCOMPARE(openDescriptors(), descriptors);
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
        const std::vector<qint64> before = decoding::helperProcessIds();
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
        const std::vector<qint64> after = decoding::helperProcessIds();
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
        const qint64 pid = decoding::helperProcessIds().front();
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
