// Decoding in the helper processes: the sandbox holds, and a helper that
// crashes, hangs or runs out of memory costs its one picture while the rest
// of the folder loads; closing the view does not wait for a hung helper.
#include "CaptionLabel.h"
#include "TestSupport.h"
#include "Thumbnails.h"
#include "decoding.h"

#include <QFile>

#include <csignal>
#include <sys/types.h>

using namespace Qt::StringLiterals;
using namespace testing;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true; // helpers run without their memory limit
#else
constexpr bool kSanitized = false;
#endif

QByteArray misbehaviour(const char *word) { return QByteArray("FOTRA-TEST ") + word + "\n"; }

bool alive(qint64 pid) { return ::kill(pid_t(pid), 0) == 0; }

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

    void aTakenOverHelperCannotOpenConnectOrStartPrograms()
    {
        // The helper tries each and reports what it got back.
        QVERIFY(writeFile(path(u"escape.jpg"_s), misbehaviour("escape")));
        QString report;
        try {
            decoding::decodeThumbnail(path(u"escape.jpg"_s), 100);
        } catch (const platform::Error &e) {
            report = e.message();
        }
        QCOMPARE(report, u"open -1 EPERM; socket -1 EPERM; fork -1 EPERM"_s);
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
