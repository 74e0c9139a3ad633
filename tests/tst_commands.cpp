// The item commands: collapse all, copy to the clipboard, open in the viewer, quit.
#include "TestSupport.h"
#include "CaptionLabel.h"
#include "Thumbnails.h"
#include "Unit1.h"
#include "clipboard.h"
#include "decoding.h"
#include "native_path.h"
#include "shell.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QScopeGuard>
#include <QPushButton>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

const QString kCopied = QStringLiteral("クリップボードにコピーされました");

// Pictures/
//   trip/          a.png 640x480, sub/ (with s.png)
//   big.png        1234 x 567
//   small.jpg      60 x 40
//   bad/           broken.jpg (not a picture at all), empty.png (zero bytes)
//   empty/         nothing inside
struct TFixture {
    testing::TempHome home;
    QString pictures = home.pictures();
    bool made = testing::makePicture(pictures + "/trip/a.png", 640, 480) &&
                testing::makePicture(pictures + "/trip/sub/s.png", 30, 30) &&
                testing::makePicture(pictures + "/big.png", 1234, 567, nullptr, QColor(200, 90, 30)) &&
                testing::makePicture(pictures + "/small.jpg", 60, 40) &&
                testing::writeFile(pictures + "/bad/broken.jpg", "this is no picture, only some words") &&
                testing::writeFile(pictures + "/bad/empty.png", QByteArray()) && testing::makeFolder(pictures + "/empty");
};

using testing::childItem;

// Selects the pictures root and waits for its thumbnails; null when they do
// not come (childItem gives null for it in turn, which the caller checks).
QTreeWidgetItem *OpenPictures(TForm1 &form)
{
    QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
    form.TreeView1->setCurrentItem(root);
    return testing::waitForLoad(form.Thumbnails1) ? root : nullptr;
}

// Opens the pictures root and chooses the item down `path` from it, as a
// click would; null when the load does not come or an item is missing.
QTreeWidgetItem *Choose(TForm1 &form, const QStringList &path)
{
    QTreeWidgetItem *item = OpenPictures(form);
    for (const QString &text : path)
        item = childItem(item, text);
    if (item)
        form.TreeView1->setCurrentItem(item);
    return item;
}

QAction *Entry(TForm1 &form, const QString &name) { return form.findChild<QAction *>(name); }

QTimer *NoticeTimer(TForm1 &form) { return form.findChild<QTimer *>(QStringLiteral("NoticeTimer")); }

// Lets an active timer's wait run out now, as its own timer event would.
void Expire(QTimer *timer)
{
    QTimerEvent event(timer->timerId());
    QCoreApplication::sendEvent(timer, &event);
}

// What a pixel-exact comparison needs: one format on both sides.
bool alive(qint64 pid) { return ::kill(pid_t(pid), 0) == 0; }

QImage Argb(const QImage &image) { return image.convertToFormat(QImage::Format_ARGB32); }

QImage Decoded(const QString &path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    return Argb(reader.read());
}

QString SystemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Something recognisable on the clipboard, to see that a failed copy leaves it alone.
QImage PutSentinel()
{
    QImage sentinel(7, 5, QImage::Format_ARGB32);
    sentinel.fill(QColor(1, 2, 3));
    QGuiApplication::clipboard()->setImage(sentinel);
    return sentinel;
}

void AddEntryColumns(const char *copyEntryMain, const char *copyEntryPopup)
{
    QTest::addColumn<QString>("entry");
    QTest::newRow("main menu") << QString::fromLatin1(copyEntryMain);
    QTest::newRow("context menu") << QString::fromLatin1(copyEntryPopup);
}

// Sees the viewer requests instead of starting programs, while it lives.
class TOpenRecorder {
public:
    explicit TOpenRecorder(QStringList &requests)
        : FPrevious(platform::setOpenHandler([&requests](const QString &path) { requests.append(path); }))
    {
    }
    ~TOpenRecorder() { platform::setOpenHandler(FPrevious); }

private:
    platform::OpenHandler FPrevious;
};

} // namespace

class TestCommands : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Before the first helper starts: they read it once, at start.
    void initTestCase() { qputenv("FOTRA_DECODER_TESTING", "1"); }
    void init() { platform::setClipboardAvailable(true); }
    void cleanup() { platform::setClipboardAvailable(true); }

    // --- collapse all ---

    void collapseAll_data() { AddEntryColumns("MenuItem5", "MenuItem1"); }
    void collapseAll()
    {
        QFETCH(QString, entry);
        TFixture fx;
        QVERIFY(fx.made);
        TForm1 form;
        QTreeWidgetItem *trip = Choose(form, {"trip"}); // fills trip, two levels deep
        QVERIFY(trip);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        for (int i = 0; i < form.TreeView1->topLevelItemCount(); ++i)
            form.TreeView1->topLevelItem(i)->setExpanded(true);
        QTreeWidgetItem *sub = childItem(trip, "sub"), *picture = childItem(trip, "a.png");
        QVERIFY(sub && picture);
        sub->setExpanded(true);
        form.TreeView1->setCurrentItem(picture);
        QVERIFY(form.MenuItem6->isEnabled());
        QVERIFY(form.MenuItem2->isEnabled());
        const int count = form.Thumbnails1->Count();
        QCOMPARE(count, 1);
        const QImage *bitmap = form.Thumbnails1->Bitmap(0);
        const QStringList files = form.Thumbnails1->Files();

        Entry(form, entry)->trigger();

        const QList<QTreeWidgetItem *> items = testing::allItems(form.TreeView1);
        QVERIFY(items.size() > 8);
        for (QTreeWidgetItem *item : items)
            QVERIFY2(!item->isExpanded(), qPrintable(item->text(0)));
        QVERIFY(form.TreeView1->selectedItems().isEmpty());
        QVERIFY(!form.MenuItem6->isEnabled());
        QVERIFY(!form.MenuItem2->isEnabled());
        QVERIFY(form.Action2->isEnabled());
        QVERIFY(!form.Thumbnails1->IsLoading());
        QCOMPARE(form.Thumbnails1->Count(), count);
        QCOMPARE(form.Thumbnails1->Bitmap(0), bitmap);
        QCOMPARE(form.Thumbnails1->Files(), files);
    }

    // --- copy ---

    // A picture whose helper hangs: the copy returns at once and the window
    // goes on (timers fire, keys are handled) while it runs; a second copy
    // replaces it and ends its helper; closing the window mid-copy ends it.
    void slowCopyLeavesTheWindowAnswering()
    {
        TFixture fx;
        QVERIFY(fx.made);
        // In a folder of their own: the root's thumbnails must not meet it.
        QVERIFY(testing::writeFile(fx.pictures + "/slowdir/slow.jpg", "\xFF\xD8\xFF" "FOTRA-TEST hang\n"));
        QVERIFY(testing::makePicture(fx.pictures + "/slowdir/tiny.png", 25, 15));
        // A deadline far beyond the test's patience: only a cancel ends it.
        decoding::setDeadlineForTesting(std::chrono::minutes(10));
        const auto restore = qScopeGuard([] { decoding::setDeadlineForTesting(std::chrono::milliseconds(0)); });
        testing::MessageCapture capture;
        auto form = std::make_unique<TForm1>();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTreeWidgetItem *slow = Choose(*form, {"slowdir", "slow.jpg"});
        QVERIFY(slow);
        QTreeWidgetItem *tiny = childItem(slow->parent(), "tiny.png");
        QVERIFY(tiny);
        const QImage sentinel = PutSentinel();
        const auto spinningHelper = [] {
            for (const qint64 pid : decoding::helperProcessIds(true))
                if (testing::procStatus(pid, "State:").startsWith(u'R'))
                    return pid;
            return qint64(0);
        };
        int ticks = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&] { ++ticks; });
        tick.start(5);

        form->MenuItem6->trigger();
        QVERIFY(form->IsCopying());
        qint64 hung = 0;
        QTRY_VERIFY_WITH_TIMEOUT((hung = spinningHelper()) != 0, 20000);
        const int ticksBefore = ticks;
        QTRY_VERIFY(ticks >= ticksBefore + 5);
        // A key through the event queue, as the window system delivers it.
        form->TreeView1->setFocus();
        const int row = slow->parent()->indexOfChild(slow);
        QCoreApplication::postEvent(form->TreeView1, new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier));
        QTRY_VERIFY(form->TreeView1->currentItem() != slow);
        QCOMPARE(form->TreeView1->currentItem(), tiny);
        QCOMPARE(slow->parent()->indexOfChild(tiny), row + 1);
        QVERIFY(form->IsCopying());
        QVERIFY(form->Label2->isHidden());
        QCOMPARE(Argb(QGuiApplication::clipboard()->image()), Argb(sentinel));

        // The last one chosen wins.
        form->MenuItem2->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!form->IsCopying(), 20000);
        QVERIFY(capture.messages.isEmpty());
        QCOMPARE(QGuiApplication::clipboard()->image().size(), QSize(25, 15));
        QVERIFY(form->Label2->isVisible());
        QVERIFY(!alive(hung));

        // Closing the window mid-copy.
        form->TreeView1->setCurrentItem(slow);
        form->MenuItem6->trigger();
        QTRY_VERIFY_WITH_TIMEOUT((hung = spinningHelper()) != 0, 20000);
        form->close();
        form.reset();
        QTRY_VERIFY(!alive(hung));
        QVERIFY(capture.messages.isEmpty());
        QCOMPARE(QGuiApplication::clipboard()->image().size(), QSize(25, 15));
    }

    void copyPutsWholePicture_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::newRow("main menu, png") << "MenuItem6" << "big.png" << QSize(1234, 567);
        QTest::newRow("context menu, png") << "MenuItem2" << "big.png" << QSize(1234, 567);
        QTest::newRow("main menu, small jpeg") << "MenuItem6" << "small.jpg" << QSize(60, 40);
    }
    void copyPutsWholePicture()
    {
        QFETCH(QString, entry);
        QFETCH(QString, name);
        QFETCH(QSize, size);
        TFixture fx;
        QVERIFY(fx.made);
        testing::MessageCapture capture;
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTreeWidgetItem *item = Choose(form, {name});
        QVERIFY(item);
        PutSentinel();
        QVERIFY(form.Label2->isHidden());

        Entry(form, entry)->trigger();
        QTRY_VERIFY(!form.IsCopying()); // the copy runs in the background

        QVERIFY(capture.messages.isEmpty());
        const QImage pasted = QGuiApplication::clipboard()->image();
        QCOMPARE(pasted.size(), size);
        QCOMPARE(Argb(pasted), Decoded(fx.pictures + "/" + name));
        // Other programs get it as a PNG made beforehand, pixel for pixel,
        // and nothing Qt would have to encode when they ask.
        const QMimeData *offered = QGuiApplication::clipboard()->mimeData();
        QVERIFY(offered);
        QCOMPARE(offered->formats(), QStringList{QStringLiteral("image/png")});
        QCOMPARE(Argb(QImage::fromData(offered->data(QStringLiteral("image/png")), "png")), Argb(pasted));
        QVERIFY(form.Label2->isVisible());
        QCOMPARE(form.Label2->text(), kCopied);
        QVERIFY(form.Label2->width() >= form.Label2->fontMetrics().horizontalAdvance(kCopied)); // not cut off
        QTimer *timer = NoticeTimer(form);
        QVERIFY(timer);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 3000);
        QCOMPARE(timer->timerType(), Qt::PreciseTimer); // a coarse one may fire 5% early
        QVERIFY(timer->isSingleShot());
        // The window goes on working while the notice waits.
        QTreeWidgetItem *empty = childItem(form.TreeView1->topLevelItem(0), "empty");
        QVERIFY(empty);
        form.TreeView1->setCurrentItem(empty);
        QCOMPARE(form.Label1->text(), QStringLiteral(" 0 files"));
        QVERIFY(form.Label2->isVisible());
        Expire(timer);
        QVERIFY(!timer->isActive());
        QVERIFY(form.Label2->isHidden());
    }

    void secondCopyRestartsNotice()
    {
        TFixture fx;
        QVERIFY(fx.made);
        testing::MessageCapture capture;
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTreeWidgetItem *picture = Choose(form, {"small.jpg"});
        QVERIFY(picture);
        QTimer *timer = NoticeTimer(form);
        QVERIFY(timer);
        // Watches for the notice going away while its wait still runs.
        bool hiddenEarly = false;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (timer->isActive() && form.Label2->isHidden())
                hiddenEarly = true;
        });
        watch.start(25);

        form.MenuItem6->trigger();
        QTRY_VERIFY(!form.IsCopying()); // the copy runs in the background
        QVERIFY(form.Label2->isVisible());
        // Some of the first wait goes by (the watch runs meanwhile): enough
        // that the restart below shows.
        QTRY_VERIFY(timer->remainingTime() <= 2700);
        const int leftOfFirst = timer->remainingTime();
        QVERIFY(leftOfFirst > 0);
        form.MenuItem2->trigger();
        QTRY_VERIFY(!form.IsCopying()); // the copy runs in the background
        QVERIFY(form.Label2->isVisible());
        // Restarted: the whole wait again from the second copy.
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 3000);
        QVERIFY(timer->remainingTime() > leftOfFirst + 100);
        Expire(timer);
        QVERIFY(!timer->isActive());
        QVERIFY(!hiddenEarly);
        QVERIFY(form.Label2->isHidden());
        QVERIFY(capture.messages.isEmpty());
    }

    void copyUndecodableShowsError_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("words in a .jpg") << "broken.jpg";
        QTest::newRow("zero bytes") << "empty.png";
    }
    void copyUndecodableShowsError()
    {
        QFETCH(QString, name);
        TFixture fx;
        QVERIFY(fx.made);
        testing::MessageCapture capture;
        TForm1 form;
        QTreeWidgetItem *item = Choose(form, {"bad", name});
        QVERIFY(item);
        QVERIFY(form.MenuItem6->isEnabled());
        const QImage sentinel = PutSentinel();

        form.MenuItem6->trigger();
        QTRY_VERIFY(!form.IsCopying()); // the copy runs in the background

        QCOMPARE(capture.messages.size(), 1);
        QCOMPARE(capture.messages[0].kind, platform::MessageKind::Error);
        QCOMPARE(capture.messages[0].title, QStringLiteral("エラー"));
        const QString path = fx.pictures + "/bad/" + name;
        QCOMPARE(capture.messages[0].text, QStringLiteral("ビットマップの読み込みに失敗しました (%1)。").arg(path));
        QCOMPARE(Argb(QGuiApplication::clipboard()->image()), Argb(sentinel));
        QVERIFY(form.Label2->isHidden());
        QVERIFY(!NoticeTimer(form)->isActive());
    }

    void copyUnopenableShowsError_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("deleted after listing") << "deleted";
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("no read permission") << "unreadable";
    }
    void copyUnopenableShowsError()
    {
        QFETCH(QString, kind);
        if (kind == "unreadable" && ::geteuid() == 0)
            QSKIP("root reads every file");
        TFixture fx;
        QVERIFY(fx.made);
        const QString path = fx.pictures + "/odd.png";
        int reason = 0;
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            reason = EINVAL;
        } else {
            QVERIFY(testing::makePicture(path, 20, 20));
            reason = kind == "deleted" ? ENOENT : EACCES;
            if (kind == "unreadable")
                QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0), 0);
        }
        testing::MessageCapture capture;
        TForm1 form;
        QTreeWidgetItem *item = Choose(form, {"odd.png"});
        QVERIFY(item);
        QVERIFY(form.MenuItem6->isEnabled());
        if (kind == "deleted")
            QVERIFY(QFile::remove(path));
        const QImage sentinel = PutSentinel();

        form.MenuItem2->trigger();
        QTRY_VERIFY(!form.IsCopying()); // the copy runs in the background

        QCOMPARE(capture.messages.size(), 1);
        QCOMPARE(capture.messages[0].kind, platform::MessageKind::Error);
        QCOMPARE(capture.messages[0].title, QStringLiteral("エラー"));
        QCOMPARE(capture.messages[0].text,
                 QStringLiteral("ファイル %1 は開けません。 %2 ").arg(path, SystemReason(reason)));
        QCOMPARE(Argb(QGuiApplication::clipboard()->image()), Argb(sentinel));
        QVERIFY(form.Label2->isHidden());
    }

    void copyOfNonUtf8Name()
    {
        TFixture fx;
        QVERIFY(fx.made);
        // "写真.png" in Shift-JIS, as unpacked from an archive made on Windows.
        const std::string native = platform::nativeFromPath(fx.pictures) + "/\x8e\xca\x90\x5e.png";
        QVERIFY(testing::makePicture(fx.pictures + "/tmp.png", 33, 22, nullptr, QColor(9, 99, 199)));
        QCOMPARE(::rename(QFile::encodeName(fx.pictures + "/tmp.png").constData(), native.c_str()), 0);
        testing::MessageCapture capture;
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTreeWidgetItem *item = Choose(form, {QStringLiteral("写真.png")});
        QVERIFY(item);
        QVERIFY(form.MenuItem6->isEnabled());
        form.MenuItem6->trigger();
        QTRY_VERIFY(!form.IsCopying()); // the copy runs in the background
        QVERIFY(capture.messages.isEmpty());
        QImage expected(33, 22, QImage::Format_ARGB32);
        {
            QFile file;
            const int fd = ::open(native.c_str(), O_RDONLY);
            QVERIFY(fd >= 0);
            QVERIFY(file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
            QImageReader reader(&file);
            expected = Argb(reader.read());
        }
        QCOMPARE(Argb(QGuiApplication::clipboard()->image()), expected);
        QVERIFY(form.Label2->isVisible());
    }

    void copyOfFolderNamedLikePicture()
    {
        TFixture fx;
        QVERIFY(fx.made);
        QVERIFY(testing::makeFolder(fx.pictures + "/holiday.jpg"));
        testing::MessageCapture capture;
        TForm1 form;
        QTreeWidgetItem *folder = Choose(form, {"holiday.jpg"});
        QVERIFY(folder);
        QVERIFY(!form.MenuItem6->isEnabled());
        const QImage sentinel = PutSentinel();
        // The entry is off; the action itself still refuses to copy a folder.
        form.Action2->trigger();
        QTRY_VERIFY(!form.IsCopying()); // the copy runs in the background
        QCOMPARE(capture.messages.size(), 1);
        QCOMPARE(capture.messages[0].text, QStringLiteral("ファイル %1 は開けません。 %2 ")
                                               .arg(fx.pictures + "/holiday.jpg", SystemReason(EISDIR)));
        QCOMPARE(Argb(QGuiApplication::clipboard()->image()), Argb(sentinel));
        QVERIFY(form.Label2->isHidden());
    }

    void copyWithNothingSelectedDoesNothing()
    {
        TFixture fx;
        QVERIFY(fx.made);
        testing::MessageCapture capture;
        TForm1 form;
        QTreeWidgetItem *picture = Choose(form, {"big.png"});
        QVERIFY(picture);
        form.MenuItem5->trigger(); // collapse all: nothing selected
        const QImage sentinel = PutSentinel();
        form.Action2->trigger();
        QTRY_VERIFY(!form.IsCopying()); // the copy runs in the background
        QVERIFY(capture.messages.isEmpty());
        QCOMPARE(Argb(QGuiApplication::clipboard()->image()), Argb(sentinel));
        QVERIFY(form.Label2->isHidden());
    }

    void noClipboardService_data() { AddEntryColumns("MenuItem6", "MenuItem2"); }
    void noClipboardService()
    {
        QFETCH(QString, entry);
        TFixture fx;
        QVERIFY(fx.made);
        testing::MessageCapture capture;
        TForm1 form;
        QTreeWidgetItem *picture = Choose(form, {"big.png"});
        QVERIFY(picture);
        const QImage sentinel = PutSentinel();
        platform::setClipboardAvailable(false);

        Entry(form, entry)->trigger();
        QTRY_VERIFY(!form.IsCopying()); // the copy runs in the background

        QCOMPARE(capture.messages.size(), 1);
        QCOMPARE(capture.messages[0].kind, platform::MessageKind::Plain);
        QCOMPARE(capture.messages[0].title, QStringLiteral("Fotra"));
        QCOMPARE(capture.messages[0].text, QStringLiteral("OSが未サポートです"));
        QVERIFY(!form.MenuItem2->isEnabled());
        QVERIFY(!form.PopupMenu1->actions().at(1)->isEnabled());
        QVERIFY(form.MenuItem6->isEnabled());
        QVERIFY(form.Label2->isHidden());
        platform::setClipboardAvailable(true);
        QCOMPARE(Argb(QGuiApplication::clipboard()->image()), Argb(sentinel));
    }

    // --- open in the viewer ---

    void openInViewer_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QStringList>("select"); // the path of items from the pictures root
        QTest::addColumn<bool>("requests");
        QTest::newRow("main menu, picture") << "MenuItem9" << QStringList{"big.png"} << true;
        QTest::newRow("context menu, picture") << "MenuItem8" << QStringList{"small.jpg"} << true;
        QTest::newRow("picture in a subfolder") << "MenuItem9" << QStringList{"trip", "a.png"} << true;
        QTest::newRow("undecodable picture") << "MenuItem8" << QStringList{"bad", "broken.jpg"} << true;
        QTest::newRow("folder") << "MenuItem9" << QStringList{"trip"} << false;
        QTest::newRow("root folder") << "MenuItem8" << QStringList{} << false;
        QTest::newRow("placeholder") << "MenuItem9" << QStringList{"empty", "(no Image files)"} << false;
        QTest::newRow("nothing selected") << "MenuItem8" << QStringList{"-"} << false;
    }
    void openInViewer()
    {
        QFETCH(QString, entry);
        QFETCH(QStringList, select);
        QFETCH(bool, requests);
        TFixture fx;
        QVERIFY(fx.made);
        testing::MessageCapture capture;
        QStringList requested;
        TOpenRecorder recorder(requested);
        {
            TForm1 form;
            QTreeWidgetItem *item = OpenPictures(form);
            if (select == QStringList{"-"}) {
                form.TreeView1->clearSelection();
                item = nullptr;
            } else {
                for (const QString &text : select) {
                    form.TreeView1->setCurrentItem(item);
                    item = childItem(item, text);
                    QVERIFY(item);
                }
                form.TreeView1->setCurrentItem(item);
            }
            QVERIFY(testing::waitForLoad(form.Thumbnails1));

            Entry(form, entry)->trigger();
            QTRY_VERIFY(!form.IsCopying()); // the copy runs in the background

            if (requests)
                QCOMPARE(requested, QStringList{TForm1::Tag(item)});
            else
                QVERIFY(requested.isEmpty());
            QVERIFY(capture.messages.isEmpty());
        }
        if (requests) {
            QString expected = fx.pictures;
            for (const QString &text : select)
                expected += "/" + text;
            QCOMPARE(requested.value(0), expected);
        }
    }

    // --- quit ---

    void quitClosesWindow_data()
    {
        QTest::addColumn<bool>("midLoad");
        QTest::newRow("idle") << false;
        QTest::newRow("in the middle of a load") << true;
    }
    void quitClosesWindow()
    {
        QFETCH(bool, midLoad);
        testing::TempHome home;
        if (midLoad)
            for (int k = 0; k < 60; ++k)
                QVERIFY(testing::makePicture(home.pictures() + QStringLiteral("/m%1.png").arg(k), 500, 400));
        {
            TForm1 form;
            form.show();
            QVERIFY(QTest::qWaitForWindowExposed(&form));
            if (midLoad) {
                form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(0));
                QVERIFY(testing::waitUntil([&] { return form.Thumbnails1->Count() > 0; }));
                QVERIFY(form.Thumbnails1->IsLoading());
            }
            // The quit entry, chosen while the program's own event loop runs:
            // the loop ends as when the window is closed.
            QTimer::singleShot(0, &form, [&form] { form.MenuItem7->trigger(); });
            QTimer stuck;
            stuck.setSingleShot(true);
            connect(&stuck, &QTimer::timeout, this, [] { QCoreApplication::exit(99); });
            stuck.start(20000);
            const int rc = QApplication::exec();
            stuck.stop();
            QCOMPARE(rc, 0);
            QVERIFY(!form.isVisible());
        }
        // The window is gone with its load: whatever the load still posts finds nothing to touch.
        QVERIFY(testing::waitForLoadThreads());
    }

    // --- the real error box ---

    void defaultErrorDisplayIsCriticalBox()
    {
        TFixture fx;
        QVERIFY(fx.made);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTreeWidgetItem *broken = Choose(form, {"bad", "broken.jpg"});
        QVERIFY(broken);

        const testing::TShownBox box = testing::ShowBoxOf(form.MenuItem6);

        QVERIFY(box.seen);
        QCOMPARE(box.title, QStringLiteral("エラー"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.buttonCount, 1);
        QCOMPARE(box.text, QStringLiteral("ビットマップの読み込みに失敗しました (%1)。").arg(fx.pictures + "/bad/broken.jpg"));
        QVERIFY(form.isVisible()); // the program goes on
        QVERIFY(form.Label2->isHidden());
    }

    // A name is text whatever it holds: no bold, no link, no picture decoded
    // from a data address inside it, in the tree, the captions and the box.
    void markupNamesAreText_data()
    {
        QTest::addColumn<QString>("name");
        // No '/' can be in a name, so no closing tag: Qt's rich text needs none.
        QTest::newRow("bold") << u"<b>太字.jpg"_s;
        QTest::newRow("link") << u"<a href=\"https:x\">click.jpg"_s;
        QTest::newRow("picture from a data address") << u"<img src=\"data:;base64,iVBORw0KGgo=\" width=900>.jpg"_s;
        QTest::newRow("entity") << u"&lt;p&gt; &amp;.jpg"_s;
        QTest::newRow("table and control characters") << u"<table><tr><td>\t\x01\x1b[31m<td>x.jpg"_s;
    }
    void markupNamesAreText()
    {
        QFETCH(QString, name);
        TFixture fx;
        QVERIFY(fx.made);
        const QString folder = fx.pictures + "/markup";
        QVERIFY(testing::makePicture(folder + "/" + name.chopped(4) + ".png", 40, 30));
        QVERIFY(testing::writeFile(folder + "/" + name, "not a picture"));
        const QString shown = platform::displayText(name);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTreeWidgetItem *broken = Choose(form, {"markup", shown});
        QVERIFY(broken);
        QCOMPARE(broken->text(0), shown);
        form.TreeView1->setCurrentItem(broken->parent());
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 2);
        // The broken file has its empty entry without a caption.
        QStringList captions;
        for (int i = 0; i < 2; ++i) {
            if (TCaptionLabel *caption = form.Thumbnails1->Caption(i)) {
                QCOMPARE(caption->textFormat(), Qt::PlainText);
                captions << caption->text();
            }
        }
        QCOMPARE(captions, QStringList{platform::displayText(name.chopped(4) + ".png")});
        broken = childItem(form.TreeView1->currentItem(), shown); // the folder's items were made anew
        QVERIFY(broken);
        form.TreeView1->setCurrentItem(broken);

        const testing::TShownBox box = testing::ShowBoxOf(form.MenuItem6);

        QVERIFY(box.seen);
        QCOMPARE(box.format, Qt::PlainText);
        QCOMPARE(box.labelFormat, Qt::PlainText);
        const QString expected = QStringLiteral("ビットマップの読み込みに失敗しました (%1)。").arg(platform::displayText(folder + "/" + name));
        QCOMPARE(box.text, expected);
        QCOMPARE(box.labelText, expected);
        QVERIFY(form.isVisible());
    }
};

FOTRA_TEST_MAIN(TestCommands)
#include "tst_commands.moc"
