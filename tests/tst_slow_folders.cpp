// The real window on slow and hung folders: a share over FUSE (fotra_slowfs),
// and the same through the window's listing seam. The window goes on while
// a listing takes seconds, drops a listing it no longer wants, loads the
// next folder while files of the last hang, and quits with a listing stuck.
#include "Application.h"
#include "TestSupport.h"
#include "Thumbnails.h"
#include "Unit1.h"
#include "blocking_calls.h"
#include "listing.h"
#include "native_path.h"
#include "slow_share.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

using namespace Qt::StringLiterals;

namespace {

using testing::childItem;
using testing::childTexts;

// The Pictures folder of `home`, slow as a share: every listing there takes
// listMs. "fuse": a share mounted over it, whose files live in source();
// "seam": the window's lister waits so, on the folder itself.
class TSlowPictures {
public:
    TSlowPictures(const testing::TempHome &home, const QString &how, int listMs) : FRoot(home.pictures())
    {
        if (how == u"fuse"_s) {
            FSource = home.root() + u"/share"_s;
            QDir().mkpath(FSource);
            FShare = std::make_unique<TSlowShare>(FSource, FRoot, listMs, 0);
            return;
        }
        FSource = FRoot;
        platform::setFolderLister([this, listMs](const QString &folder) {
            if (folder == FRoot || folder.startsWith(FRoot + u'/')) {
                std::unique_lock lock(FMutex);
                FEnded.wait_for(lock, std::chrono::milliseconds(listMs), [&] { return FEnding; });
            }
            return platform::listFolder(folder);
        });
    }
    ~TSlowPictures()
    {
        {
            std::lock_guard lock(FMutex);
            FEnding = true;
            FEnded.notify_all();
        }
        // Listings still going come back before the share or the lister goes.
        platform::fileSystemThreads().waitForDone();
        TThumbnails::LoadThreads().waitForDone();
        if (!FShare)
            platform::setFolderLister({});
    }
    bool ready() const { return !FShare || FShare->mounted(); }
    QString why() const { return FShare ? FShare->why() : QString(); }
    // Where the pictures are made; they show under Pictures.
    QString source() const { return FSource; }

private:
    const QString FRoot;
    QString FSource;
    std::unique_ptr<TSlowShare> FShare;
    std::mutex FMutex;
    std::condition_variable FEnded;
    bool FEnding = false;
};

// The longest the UI thread went without turning its event loop, seen by a
// 10 ms timer.
class TGapMeter {
public:
    TGapMeter()
    {
        FTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            FLongest = qMax(FLongest, FSince.restart());
        });
        FSince.start();
        FTimer.start(10);
    }
    qint64 longest() const { return qMax(FLongest, FSince.elapsed()); }

private:
    QTimer FTimer;
    QElapsedTimer FSince;
    qint64 FLongest = 0;
};

bool stillReading(const QTreeWidgetItem *item)
{
    for (int i = 0; i < item->childCount(); ++i)
        if (item->child(i)->text(0) == TForm1::Reading || stillReading(item->child(i)))
            return true;
    return false;
}

// What the item's branch shows: each child's tag (the placeholder as its
// text), its own children indented below it.
QStringList branch(const QTreeWidgetItem *item, const QString &indent = QString())
{
    QStringList out;
    for (int i = 0; i < item->childCount(); ++i) {
        const QTreeWidgetItem *child = item->child(i);
        out << indent + (TForm1::Tag(child).isEmpty() ? child->text(0) : TForm1::Tag(child));
        out << branch(child, indent + u"  "_s);
    }
    return out;
}

// The same, as two levels of direct listings of `folder` give it.
QStringList listedBranch(const QString &folder, int depth = 2, const QString &indent = QString())
{
    const platform::FolderListing listing = platform::listFolder(folder);
    QStringList out;
    for (const QString &sub : listing.folders) {
        out << indent + sub;
        if (depth > 1)
            out << listedBranch(sub, depth - 1, indent + u"  "_s);
    }
    for (const QString &file : listing.files)
        if (TForm1::IsImageFile(platform::displayText(file)))
            out << indent + file;
    if (out.isEmpty())
        out << indent + TForm1::NoImageFiles;
    return out;
}

// Whether the view on screen shows the body colour of testing::makePicture.
bool showsPictureColour(TForm1 &form)
{
    const QImage shown = testing::onScreen(&form, form.Thumbnails1);
    for (int y = 0; y < shown.height(); y += 2)
        for (int x = 0; x < shown.width(); x += 2)
            if (testing::nearColour(shown.pixel(x, y), QColor(40, 140, 200), 8))
                return true;
    return false;
}

void makeAlbum(const QString &at)
{
    QVERIFY(testing::makePicture(at + u"/A/x.png"_s, 30, 20));
    QVERIFY(testing::makeFolder(at + u"/A/C"_s));
    QVERIFY(testing::makeFolder(at + u"/B"_s));
    QVERIFY(testing::makePicture(at + u"/p.jpg"_s, 40, 30));
    QVERIFY(testing::makePicture(at + u"/q.png"_s, 20, 40));
    QVERIFY(testing::writeFile(at + u"/note.txt"_s, "text"));
}

void slownessRows()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("share over FUSE") << u"fuse"_s;
    QTest::newRow("lister that waits") << u"seam"_s;
}

// In a test of slownessRows: `home` whose Pictures is `slow`, with the album in it.
#define SLOW_ALBUM(home, slow, listMs)                                                                                 \
    QFETCH(QString, how);                                                                                              \
    testing::TempHome home;                                                                                            \
    TSlowPictures slow(home, how, listMs);                                                                             \
    if (!slow.ready())                                                                                                 \
        QSKIP(qPrintable(u"no slow share: "_s + slow.why()));                                                          \
    FOTRA_CHECK(makeAlbum(slow.source()))

// Run as a child: the program's own way out, with a listing stuck in the
// chosen folder. Prints how long the window took to go, then ends as the
// program does; returns 3 if that way out found nothing stuck.
int quitChild(const QString &how)
{
    if (how == u"seam"_s) {
        platform::setFolderLister([](const QString &folder) {
            if (platform::lastComponent(folder).startsWith(u"hung"_s))
                for (;;)
                    QThread::sleep(1000);
            return platform::listFolder(folder);
        });
    }
    int rc = 0;
    {
        auto form = std::make_unique<TForm1>();
        form->show();
        QTreeWidgetItem *root = form->TreeView1->topLevelItem(0);
        form->TreeView1->setCurrentItem(root);
        QTreeWidgetItem *hung = childItem(root, u"hung"_s);
        if (!hung)
            return 4;
        form->TreeView1->setCurrentItem(hung);
        QElapsedTimer clock;
        QTimer::singleShot(300, form.get(), [&] {
            std::printf("reading: %d\n", int(childTexts(hung) == QStringList{TForm1::Reading}));
            clock.start();
            form->FileExit1->trigger();
        });
        rc = QApplication::exec();
        form.reset();
        std::printf("window gone after %lld ms\n", clock.elapsed());
        std::fflush(stdout);
    }
    EndBackgroundWorkOrExit(rc);
    return 3;
}

} // namespace

class TestSlowFolders : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A folder whose listing takes 2 s: the window goes on and says it is
    // reading, then shows what a direct listing gives.
    void slowListingKeepsTheWindowGoing_data() { slownessRows(); }
    void slowListingKeepsTheWindowGoing()
    {
        SLOW_ALBUM(home, slow, 2000);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        const QString F = home.pictures();

        TGapMeter gaps;
        QTest::qWait(30);
        form.TreeView1->setCurrentItem(root);
        QCOMPARE(childTexts(root), QStringList{TForm1::Reading});
        QVERIFY(root->isExpanded());
        QCOMPARE(form.Label1->text(), TForm1::Reading);
        QVERIFY(form.Thumbnails1->Files().isEmpty());
        QVERIFY(testing::waitUntil([&] { return !stillReading(root); }, 60000));
        QVERIFY2(gaps.longest() < 100, qPrintable(u"the event loop stopped for %1 ms"_s.arg(gaps.longest())));

        QCOMPARE(branch(root), listedBranch(F));
        QCOMPARE(form.Thumbnails1->Files(), (QStringList{F + u"/p.jpg"_s, F + u"/q.png"_s}));
        QCOMPARE(form.Label1->text(), u" 2 files"_s);
        QCOMPARE(form.ProgressBar1->Max(), 2);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 2);
        QCOMPARE(form.Thumbnails1->Bitmap(1)->size(), QSize(20, 40));
    }

    // Another choice while a folder is being read: the old listing's
    // result, when it comes, changes nothing.
    void anotherChoiceDropsTheListing_data() { slownessRows(); }
    void anotherChoiceDropsTheListing()
    {
        SLOW_ALBUM(home, slow, 1000);
        QVERIFY(testing::makePicture(home.desktop() + u"/d.png"_s, 25, 25));
        TForm1 form;
        QTreeWidgetItem *pictures = form.TreeView1->topLevelItem(0);
        QTreeWidgetItem *desktop = form.TreeView1->topLevelItem(1);
        form.TreeView1->setCurrentItem(pictures);
        QCOMPARE(childTexts(pictures), QStringList{TForm1::Reading});
        QTest::qWait(100);
        form.TreeView1->setCurrentItem(desktop);
        QCOMPARE(childTexts(desktop), QStringList{u"d.png"_s});
        QCOMPARE(pictures->childCount(), 0);

        // Past the time the first listing and its subfolders' take.
        QTest::qWait(4000);
        QCOMPARE(pictures->childCount(), 0);
        QCOMPARE(form.TreeView1->currentItem(), desktop);
        QCOMPARE(form.Thumbnails1->Files(), QStringList{home.desktop() + u"/d.png"_s});
        QCOMPARE(form.Label1->text(), u" 1 files"_s);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 1);
    }

    // A listing that never returns: quitting removes the window at once, and
    // the program ends without waiting for it, as soon as the kernel lets
    // the stuck thread go.
    void quitWithAHungListing_data() { slownessRows(); }
    void quitWithAHungListing()
    {
        QFETCH(QString, how);
        testing::TempHome home;
        std::unique_ptr<TSlowShare> share;
        QString source = home.pictures();
        if (how == u"fuse"_s) {
            source = home.root() + u"/share"_s;
            QVERIFY(QDir().mkpath(source));
            share = std::make_unique<TSlowShare>(source, home.pictures(), 0, 0);
            if (!share->mounted())
                QSKIP(qPrintable(u"no slow share: "_s + share->why()));
            share->hold(true);
        }
        QVERIFY(testing::makePicture(source + u"/hung/h.png"_s, 20, 20));
        QVERIFY(testing::makePicture(source + u"/p.png"_s, 20, 20));

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"FOTRA_QUIT_CHILD"_s, how);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QByteArray out;
        QVERIFY2(testing::waitUntil([&] {
                     out += child.readAllStandardOutput();
                     return out.contains(" ms\n") || child.state() == QProcess::NotRunning;
                 }, 60000),
                 out.constData());
        const QRegularExpressionMatch gone = QRegularExpression(u"window gone after (\\d+) ms"_s).match(QString::fromUtf8(out));
        QVERIFY2(gone.hasMatch(), out.constData());
        QVERIFY2(out.contains("reading: 1"), out.constData());
        QVERIFY2(gone.captured(1).toInt() < 1000, out.constData());
        if (share) {
            // The stuck thread is in the kernel, which keeps the process
            // until the share answers; then it ends at once.
            QTest::qWait(500);
            QCOMPARE(child.state(), QProcess::Running);
            share->hold(false);
        }
        QVERIFY2(child.waitForFinished(1000), "the program waited for the stuck listing");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0); // 3: it found nothing stuck
    }

    // The user's configuration, which names the roots, on a share that has
    // gone away: the window comes all the same, and the roots once it answers.
    void startUpWithAHungConfiguration()
    {
        testing::TempHome home;
        const QString source = home.root() + u"/share"_s;
        QVERIFY(QDir().mkpath(source + u"/hung"_s) && QDir().mkpath(home.root() + u"/mnt"_s));
        QVERIFY(QFile::copy(home.root() + u"/.config/user-dirs.dirs"_s, source + u"/hung/user-dirs.dirs"_s));
        TSlowShare share(source, home.root() + u"/mnt"_s, 0, 0);
        if (!share.mounted())
            QSKIP(qPrintable(u"no slow share: "_s + share.why()));
        share.hold(true);
        const QByteArray config = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.root() + u"/mnt/hung"_s));
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_CONFIG_HOME", config);
            share.hold(false);
            platform::fileSystemThreads().waitForDone();
        });
        QElapsedTimer clock;
        clock.start();
        TForm1 form;
        form.show();
        QVERIFY2(clock.elapsed() < 1000, qPrintable(u"%1 ms"_s.arg(clock.elapsed())));
        QCOMPARE(form.TreeView1->topLevelItemCount(), 0);
        share.hold(false);
        QVERIFY(testing::waitUntil([&] { return form.TreeView1->topLevelItemCount() == 4; }, 10000));
        QCOMPARE(form.TreeView1->topLevelItem(0)->text(0), home.pictures());
        QCOMPARE(form.TreeView1->topLevelItem(3)->text(0), home.downloads());
    }

    // Files whose look-up never returns hold loading threads, three folders
    // of them more than the pool has; the next folder loads all the same,
    // and the screen shows each chosen folder's thumbnails, never the last's.
    void hungFilesDoNotStopTheNextLoad()
    {
        testing::TempHome home;
        const QString source = home.root() + u"/share"_s;
        QVERIFY(QDir().mkpath(source));
        TSlowShare share(source, home.documents(), 0, 0);
        if (!share.mounted())
            QSKIP(qPrintable(u"no slow share: "_s + share.why()));
        const auto letGo = qScopeGuard([&] {
            share.hold(false);
            TThumbnails::LoadThreads().waitForDone();
        });
        const QStringList folders{u"a"_s, u"b"_s, u"c"_s};
        for (const QString &folder : folders)
            for (int i = 0; i < 4; ++i)
                QVERIFY(testing::makePicture(source + u"/%1/hung%2.png"_s.arg(folder).arg(i), 30, 30));
        QVERIFY(testing::makeNumberedPictures(home.pictures(), 3, QSize(60, 40)));
        TForm1 form;
        QVERIFY(testing::showAndLoadPictures(form));
        QVERIFY(showsPictureColour(form));

        share.hold(true);
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(2);
        form.TreeView1->setCurrentItem(root);
        for (const QString &folder : folders) {
            form.TreeView1->setCurrentItem(childItem(root, folder));
            QCOMPARE(form.Thumbnails1->Files().size(), 4);
            QTest::qWait(50);
            QVERIFY(!showsPictureColour(form));
            QCOMPARE(form.Thumbnails1->Count(), 0);
        }
        form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(0));
        QVERIFY(testing::waitForLoad(form.Thumbnails1, 20000));
        QCOMPARE(form.Thumbnails1->Count(), 3);
        for (int i = 0; i < 3; ++i)
            QVERIFY(form.Thumbnails1->Bitmap(i));
        QVERIFY(showsPictureColour(form));
    }
};

int main(int argc, char **argv)
{
    testing::prepareTestEnvironment();
    QApplication app(argc, argv);
    testing::initTestApplication(app);
    if (qEnvironmentVariableIsSet("FOTRA_QUIT_CHILD"))
        return quitChild(qEnvironmentVariable("FOTRA_QUIT_CHILD"));
    TestSlowFolders tc;
    QTEST_SET_MAIN_SOURCE_PATH
    const int rc = QTest::qExec(&tc, argc, argv);
    testing::finishTestApplication();
    return rc;
}

#include "tst_slow_folders.moc"
