// Browsing the folder tree of the real window: what a selection lists, what
// it hands to the thumbnail view, and what it leaves alone.
#include "TestSupport.h"
#include "CaptionLabel.h"
#include "Thumbnails.h"
#include "Unit1.h"
#include "listing.h"
#include "native_path.h"
#include "picture.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTreeWidgetItemIterator>
#include <QScrollBar>
#include <QStandardPaths>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

using namespace Qt::StringLiterals;

namespace {

using testing::childItem;
using testing::childTexts;
using testing::writeNative;

// Shorthand for the byte string platform::nativeFromPath makes of a path, used for the POSIX calls
// below and for comparing with the exact bytes a test wrote.
std::string native(const QString &path) { return platform::nativeFromPath(path); }

// Collects TForm1::Tag of each direct child in child order, so a comparison checks both which
// entries a branch holds and their order; an item with no children gives an empty list.
QStringList tags(const QTreeWidgetItem *item)
{
    QStringList out;
    for (int i = 0; i < item->childCount(); ++i)
        out << TForm1::Tag(item->child(i));
    return out;
}

// What a folder's item should list: its subfolders (links followed), then
// its picture files, each in the order of the platform's listing, whose own
// order is tested with the platform; readdir says what is there.
QStringList expectedChildPaths(const QString &folder)
{
    // Every name readdir reports, turned into a full path; this is the set the platform listing
    // must account for.
    QSet<QString> there;
    DIR *d = ::opendir(native(folder).c_str());
    // A folder that cannot be opened, because it is missing or unreadable, gives an empty
    // expectation, the same as a folder with nothing in it.
    if (!d)
        return {};
    // readdir returns null at the end; "." and ".." are dropped so the set can equal the
    // listing's, which the check at the end requires.
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            there << folder + u'/' + platform::pathFromNative(name);
    }
    ::closedir(d);
    // The listing's own order is taken as given here; only its contents are checked against
    // readdir.
    const platform::FolderListing listing = platform::listFolder(folder);
    QStringList folders(listing.folders.begin(), listing.folders.end()), pictures;
    // Only files whose display text passes TForm1::IsImageFile are expected as picture children;
    // in exampleFolderItemByItem q.txt is dropped, leaving A, B and p.jpg.
    for (const QString &path : listing.files)
        if (TForm1::IsImageFile(platform::displayText(path)))
            pictures << path;
    // Folders and files together, pictures or not, must be exactly what readdir saw: if the
    // listing lost or added an entry, the expectation becomes empty, so a test comparing against
    // it fails instead of agreeing with that listing.
    const QSet<QString> listed = QSet<QString>(listing.folders.begin(), listing.folders.end())
                                 + QSet<QString>(listing.files.begin(), listing.files.end());
    if (listed != there)
        return {};
    // Subfolders first, then pictures, each group in listing order.
    return folders + pictures;
}

// The paths the thumbnail view should get for a folder: the expected children that are not
// directories, in the same order, so a folder named like a picture (holiday.jpg) is left out.
QStringList picturesOf(const QString &folder)
{
    QStringList out;
    for (const QString &p : expectedChildPaths(folder))
        if (!platform::isDirectory(p))
            out << p;
    return out;
}

// True only when MenuItem6, MenuItem2 and the popup menu's second action all match the expected
// state; a single entry out of step makes it false.
bool copyEntriesEnabled(const TForm1 &form, bool expected)
{
    return form.MenuItem6->isEnabled() == expected && form.MenuItem2->isEnabled() == expected
        && form.PopupMenu1->actions().at(1)->isEnabled() == expected;
}

// Changes the disk right before a chosen subfolder is listed, after its parent
// folder was: the moment a folder can vanish under a running selection. The
// window lists on a worker, so the change runs there.
class TChangingLister {
public:
    // Full path of the folder whose listing sets off the change; it is compared exactly with the
    // folder handed to the lister.
    QString FVictim;
    // The disk change to make; it is taken out when it runs, so later listings of the same folder
    // go through untouched.
    std::function<void()> FChange;
    // Written on the worker thread that runs the lister and read by the test thread, hence atomic.
    std::atomic<bool> FListed = false;

    TChangingLister()
    {
        // The hook sees every folder the window lists; for the victim it makes the change first
        // and only then lists the folder, so the window meets the folder already changed.
        platform::setFolderLister([this](const QString &folder) {
            if (FChange && folder == FVictim) {
                // std::exchange empties FChange before the old function is called, so the change
                // runs at most once even if the victim is listed again.
                std::exchange(FChange, nullptr)();
                FListed = true;
            }
            return platform::listFolder(folder);
        });
    }
    // Putting back an empty function restores the ordinary lister; the object has to outlive every
    // listing the window starts, since the hook captures this.
    ~TChangingLister() { platform::setFolderLister({}); }
};

} // namespace

// Each case builds its own folders under testing::TempHome, drives the real TForm1 through
// setCurrentItem, and reads back the tree items, the view's Files, Count, Bitmap and Caption,
// Label1 and ProgressBar1.
class TestFolderTree : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void exampleFolderItemByItem()
    {
        testing::TempHome home;
        // The Pictures folder, which the window shows as top-level item 0; Desktop is 1 and
        // Documents 2.
        const QString F = home.pictures();
        QVERIFY(testing::makePicture(F + "/A/x.png", 40, 30));
        QVERIFY(testing::makeFolder(F + "/A/C"));
        QVERIFY(testing::makePicture(F + "/A/C/deep.jpg", 20, 20));
        QVERIFY(testing::makeFolder(F + "/B"));
        QVERIFY(testing::makePicture(F + "/p.jpg", 80, 60));
        QVERIFY(testing::writeFile(F + "/q.txt", "text"));
        testing::MessageCapture messages;
        TForm1 form;
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        // One selection fills the root and its subfolders one level down, as the checks on A, B
        // and C below show.
        form.TreeView1->setCurrentItem(root);

        // Subfolders in the listing's order, then the pictures.
        const QStringList order = expectedChildPaths(F);
        // A, B and p.jpg: q.txt is not a picture and deep.jpg sits two levels down.
        QCOMPARE(order.size(), 3);
        QCOMPARE(order.last(), F + "/p.jpg");
        QCOMPARE(tags(root), order);
        QStringList names;
        for (const QString &p : order)
            names << platform::lastComponent(p);
        QCOMPARE(childTexts(root), names);
        QVERIFY(root->isExpanded());

        QTreeWidgetItem *A = childItem(root, u"A"_s);
        QTreeWidgetItem *B = childItem(root, u"B"_s);
        QTreeWidgetItem *p = childItem(root, u"p.jpg"_s);
        QVERIFY(A && B && p);
        QCOMPARE(childTexts(A), (QStringList{u"C"_s, u"x.png"_s}));
        QCOMPARE(tags(A), (QStringList{F + "/A/C", F + "/A/x.png"}));
        QCOMPARE(childItem(A, u"C"_s)->childCount(), 0); // third level: filled only when selected
        // B holds neither pictures nor subfolders, so it gets a single placeholder child whose tag
        // is empty.
        QCOMPARE(childTexts(B), QStringList{TForm1::NoImageFiles});
        QVERIFY(TForm1::Tag(B->child(0)).isEmpty());
        QCOMPARE(B->child(0)->childCount(), 0);
        QCOMPARE(p->childCount(), 0);
        QVERIFY(!A->isExpanded());
        QVERIFY(!B->isExpanded());

        // Only pictures directly inside the selected folder go to the view; x.png and deep.jpg
        // under A are not among them.
        QCOMPARE(form.Thumbnails1->Files(), QStringList{F + "/p.jpg"});
        QCOMPARE(form.Label1->text(), u" 1 files"_s);
        // Files and Label1 are set as soon as the selection is made, while bitmaps arrive later,
        // so Count and Bitmap are read only after waitForLoad.
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 1);
        QVERIFY(form.Thumbnails1->Bitmap(0));
        // The bitmap keeps the picture's own 80 by 60 size.
        QCOMPARE(form.Thumbnails1->Bitmap(0)->size(), QSize(80, 60));
        QCOMPARE(form.Thumbnails1->Caption(0)->text(), u"p.jpg"_s);
        QVERIFY(messages.messages.isEmpty());
    }

    // A camera's pictures and dated folders, made in a shuffled order: the
    // tree lists them in natural name order, subfolders first, and the view
    // gets the pictures in the order of their tree items.
    void treeAndFilesInNaturalNameOrder()
    {
        testing::TempHome home;
        const QString F = home.documents();
        for (int i = 0; i < 12; ++i) {
            // Since 5 and 12 share no factor, k runs through 1 to 12 once each but out of order: i
            // = 0, 1, 2, 3 gives k = 1, 6, 11, 4, so the disk order cannot match the expected one
            // by chance.
            const int k = (i * 5) % 12 + 1;
            QVERIFY(testing::makeFolder(F + u"/2024-%1"_s.arg(k)));
            // Odd k gives upper-case IMG_k.JPG and even k lower-case img_k.jpg, so the expected
            // order ignores case and compares numbers by value: 2024-2 before 2024-10, img_2
            // before IMG_11.
            QVERIFY(testing::makePicture(F + (k % 2 ? u"/IMG_%1.JPG"_s : u"/img_%1.jpg"_s).arg(k), 10 + k, 10));
            // The text notes are never listed, so the root shows exactly 24 items.
            QVERIFY(testing::writeFile(F + u"/note%1.txt"_s.arg(k), "x"));
        }
        TForm1 form;
        // Item 2 is Documents, the folder filled above.
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(2);
        form.TreeView1->setCurrentItem(root);
        QStringList folders, pictures;
        for (int k = 1; k <= 12; ++k) {
            folders << u"2024-%1"_s.arg(k);
            pictures << (k % 2 ? u"IMG_%1.JPG"_s : u"img_%1.jpg"_s).arg(k);
        }
        QCOMPARE(childTexts(root), folders + pictures);
        QStringList paths;
        for (const QString &name : std::as_const(pictures))
            paths << F + u'/' + name;
        // After the twelve folders, the tags are the picture paths in the same natural order.
        QCOMPARE(tags(root).mid(12), paths);
        QCOMPARE(form.Thumbnails1->Files(), paths);
        QCOMPARE(form.Label1->text(), u" 12 files"_s);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        for (int i = 0; i < 12; ++i) {
            QCOMPARE(form.Thumbnails1->Caption(i)->text(), pictures[i]);
            // Width is 10 + k with k = i + 1, that is 11 + i, so each bitmap also proves that
            // caption and picture come from the same file in that position.
            QCOMPARE(form.Thumbnails1->Bitmap(i)->size(), QSize(11 + i, 10));
        }
    }

    void emptyFolderShowsThePlaceholderAndEmptiesTheView()
    {
        testing::TempHome home;
        QVERIFY(testing::makePicture(home.pictures() + "/p.jpg", 30, 30));
        TForm1 form;
        form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(0));
        // A finished load of Pictures gives the view something that the next selection must clear.
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 1);

        // Nothing is made on the Desktop here, so selecting it lists an empty folder.
        QTreeWidgetItem *desktop = form.TreeView1->topLevelItem(1);
        form.TreeView1->setCurrentItem(desktop);
        QCOMPARE(childTexts(desktop), QStringList{TForm1::NoImageFiles});
        QVERIFY(TForm1::Tag(desktop->child(0)).isEmpty());
        QVERIFY(form.Thumbnails1->Files().isEmpty());
        QCOMPARE(form.Label1->text(), u" 0 files"_s);
        // Count is already 0 right after the selection, before any load, and stays 0 once loading
        // is done.
        QCOMPARE(form.Thumbnails1->Count(), 0);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 0);
    }

    void extensionDecidesWhatIsListed()
    {
        testing::TempHome home;
        const QString F = home.pictures();
        QVERIFY(testing::makePicture(F + "/PHOTO.JPEG", 50, 40, "jpeg"));
        QVERIFY(testing::makePicture(F + "/photo.gif", 50, 40, "png")); // a picture, but not by its name
        QVERIFY(testing::makePicture(F + "/scan.TiF", 30, 20, "tiff"));
        QVERIFY(testing::makePicture(F + "/noext", 30, 20, "png"));
        QVERIFY(testing::makePicture(F + "/shot.png.bak", 30, 20, "png"));
        TForm1 form;
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        QStringList shown = childTexts(root);
        shown.sort();
        // Only the JPEG and TiF names pass, whatever their case; photo.gif, noext and shot.png.bak
        // are all left out by name although each holds PNG data.
        QCOMPARE(shown, (QStringList{u"PHOTO.JPEG"_s, u"scan.TiF"_s}));
        QCOMPARE(form.Label1->text(), u" 2 files"_s);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 2);
        for (int i = 0; i < 2; ++i) {
            QVERIFY(form.Thumbnails1->Bitmap(i));
            const QString name = form.Thumbnails1->Caption(i)->text();
            // The two pictures differ in size, which tells which file each bitmap came from
            // whatever order they were listed in.
            QCOMPARE(form.Thumbnails1->Bitmap(i)->size(), name == u"PHOTO.JPEG"_s ? QSize(50, 40) : QSize(30, 20));
        }
    }

    // Extensions in capitals, under locales whose lower case of I is a
    // dotless i: the window, the view and the decoder's table all take them.
    void extensionsUnderEveryLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::newRow("Turkish") << u"tr_TR"_s;
        QTest::newRow("Azerbaijani") << u"az_AZ"_s;
    }
    void extensionsUnderEveryLocale()
    {
        QFETCH(QString, locale);
        const QLocale previous;
        // The guard below puts the old default locale back even when a check returns early.
        QLocale::setDefault(QLocale(locale));
        const auto restore = qScopeGuard([&] { QLocale::setDefault(previous); });
        // The locale's own lower case is what would lose them.
        QCOMPARE(QLocale().toLower(u".TIF"_s), u".t\u0131f"_s);

        // Each name with the format its data is written in, all with upper-case or mixed-case
        // extensions.
        const QList<std::pair<QString, const char *>> pictures{
            {u"PHOTO.TIF"_s, "tiff"}, {u"SCAN.TIFF"_s, "tiff"}, {u"IMAGE.JPG"_s, "jpeg"}, {u"PIC.JPEG"_s, "jpeg"},
            {u"BILD.BMP"_s, "bmp"},   {u"ICON.PNG"_s, "png"},   {u"mixed.TiF"_s, "tiff"},
        };
        for (const auto &[name, format] : pictures) {
            // The window, the view and the decoder table must each accept the name on their own.
            QVERIFY2(TForm1::IsImageFile(name), qPrintable(name));
            QVERIFY2(TThumbnails::IsImageFile(name), qPrintable(name));
            QVERIFY2(decoding::formatFromName(name) != decoding::PictureFormat::None, qPrintable(name));
        }
        QCOMPARE(decoding::formatFromName(u"PHOTO.TIF"_s), decoding::PictureFormat::Tiff);
        QCOMPARE(decoding::formatFromName(u"IMAGE.JPG"_s), decoding::PictureFormat::Jpeg);
        // A dotless i in the name, and GIF, which is not on the list, are turned down by all
        // three.
        for (const QString &name : {u"photo.t\u0131f"_s, u"anim.GIF"_s}) {
            QVERIFY2(!TForm1::IsImageFile(name), qPrintable(name));
            QVERIFY2(!TThumbnails::IsImageFile(name), qPrintable(name));
            QCOMPARE(decoding::formatFromName(name), decoding::PictureFormat::None);
        }

        testing::TempHome home;
        const QString F = home.pictures();
        QStringList names;
        for (const auto &[name, format] : pictures) {
            QVERIFY(testing::makePicture(F + u'/' + name, 30, 20, format));
            names << name;
        }
        // PNG data under a GIF name: it must not appear, which is why seven files are counted, not
        // eight.
        QVERIFY(testing::makePicture(F + u"/anim.GIF"_s, 30, 20, "png"));
        TForm1 form;
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        QStringList shown = childTexts(root);
        shown.sort();
        names.sort();
        // Both lists are sorted, since only the set of names matters here; the order is tested in
        // treeAndFilesInNaturalNameOrder.
        QCOMPARE(shown, names);
        QCOMPARE(form.Label1->text(), u" 7 files"_s);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 7);
        for (int i = 0; i < 7; ++i) {
            // The path is printed on failure, so a picture that did not decode can be told apart.
            QVERIFY2(form.Thumbnails1->Bitmap(i), qPrintable(form.Thumbnails1->Files().at(i)));
            QCOMPARE(form.Thumbnails1->Bitmap(i)->size(), QSize(30, 20));
        }
    }

    void hiddenEntriesAreListedDotsNever()
    {
        testing::TempHome home;
        const QString F = home.pictures();
        QVERIFY(testing::makePicture(F + "/.hidden.jpg", 20, 20));
        QVERIFY(testing::makePicture(F + "/.secret/inside.png", 20, 20));
        TForm1 form;
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        // The hidden folder comes before the hidden picture because subfolders come first.
        QCOMPARE(childTexts(root), (QStringList{u".secret"_s, u".hidden.jpg"_s}));
        QCOMPARE(childTexts(childItem(root, u".secret"_s)), QStringList{u"inside.png"_s});
        QCOMPARE(form.Thumbnails1->Files(), QStringList{F + "/.hidden.jpg"});
        // Walks every item in the whole tree: no text is "." or "..", and no tag ends in one.
        for (QTreeWidgetItemIterator it(form.TreeView1); *it; ++it) {
            QVERIFY((*it)->text(0) != u"."_s && (*it)->text(0) != u".."_s);
            QVERIFY(!TForm1::Tag(*it).endsWith(u"/."_s) && !TForm1::Tag(*it).endsWith(u"/.."_s));
        }
    }

    void reselectionRebuildsTheBranch()
    {
        testing::TempHome home;
        const QString F = home.pictures();
        QVERIFY(testing::makePicture(F + "/A/x.png", 20, 20));
        QVERIFY(testing::makePicture(F + "/p.jpg", 20, 20));
        TForm1 form;
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        // Expanded by hand, so that after the rebuild the new A can be seen to start collapsed.
        childItem(root, u"A"_s)->setExpanded(true);
        QVERIFY(testing::makePicture(F + "/A/y.png", 20, 20));
        QVERIFY(testing::makePicture(F + "/new.png", 20, 20));

        // Selecting the Desktop leaves the Pictures branch as it was built: still two children,
        // and new.png not yet shown.
        form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(1));
        QVERIFY(root->isExpanded()); // branches outside the selection keep what they showed
        QCOMPARE(root->childCount(), 2);
        // Selecting Pictures again lists it anew, now with A, new.png and p.jpg, and gives A a
        // fresh, collapsed item that also holds y.png.
        form.TreeView1->setCurrentItem(root);
        QCOMPARE(tags(root), expectedChildPaths(F));
        QCOMPARE(root->childCount(), 3);
        QTreeWidgetItem *A = childItem(root, u"A"_s);
        QVERIFY(!A->isExpanded());
        QCOMPARE(A->childCount(), 2);
        QCOMPARE(form.Thumbnails1->Files(), picturesOf(F));
        // new.png and p.jpg; the pictures under A are not counted.
        QCOMPARE(form.Label1->text(), u" 2 files"_s);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 2);
    }

    void selectingTheSelectedFolderDoesNothing()
    {
        testing::TempHome home;
        const QString F = home.pictures();
        QVERIFY(testing::makePicture(F + "/p.jpg", 20, 20));
        QVERIFY(testing::makePicture(F + "/A/x.png", 20, 20));
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QTreeWidgetItem *A = childItem(root, u"A"_s);
        A->setExpanded(true);
        // Added after the listing: a rebuild would give the root a third child.
        QVERIFY(testing::makePicture(F + "/later.png", 20, 20));

        // Selecting the current item again, and clicking it, both leave the branch as it was: the
        // same A item, still expanded, two children, and no new load.
        form.TreeView1->setCurrentItem(root);
        QTest::mouseClick(form.TreeView1->viewport(), Qt::LeftButton, {},
                          form.TreeView1->visualItemRect(root).center());
        QCOMPARE(form.TreeView1->currentItem(), root);
        QCOMPARE(root->childCount(), 2);
        QCOMPARE(root->child(0), A);
        QVERIFY(A->isExpanded());
        QCOMPARE(form.Thumbnails1->Files(), QStringList{F + "/p.jpg"});
        QVERIFY(!form.Thumbnails1->IsLoading());
        QCOMPARE(form.Thumbnails1->Count(), 1);
    }

    void doubleClickOnPictureReloadsItsFolder_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("handler") << 0;
        QTest::newRow("signal") << 1;
        QTest::newRow("mouse") << 2;
    }
    void doubleClickOnPictureReloadsItsFolder()
    {
        // 0 calls the handler itself, 1 emits the tree's signal, 2 sends a real double-click
        // through the window.
        QFETCH(int, how);
        testing::TempHome home;
        const QString F = home.pictures();
        QVERIFY(testing::makePicture(F + "/A/x.png", 20, 20));
        QVERIFY(testing::makePicture(F + "/top.jpg", 20, 20));
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        QTreeWidgetItem *A = childItem(root, u"A"_s);
        // Selecting A fills it and loads its one picture.
        form.TreeView1->setCurrentItem(A);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QTreeWidgetItem *x = childItem(A, u"x.png"_s);
        form.TreeView1->setCurrentItem(x);
        QCOMPARE(form.Thumbnails1->Files(), QStringList{F + "/A/x.png"}); // a picture changes nothing
        // Made after A was listed, so only a relisting of A can show it.
        QVERIFY(testing::makePicture(F + "/A/y.png", 20, 20));

        switch (how) {
        case 0: form.TreeView1DblClick(); break;
        case 1: Q_EMIT form.TreeView1->itemDoubleClicked(x, 0); break;
        default:
            // Through the window, as the window system sends it: press, release, press, release.
            QTest::mouseDClick(form.windowHandle(), Qt::LeftButton, {},
                               form.TreeView1->viewport()->mapTo(&form, form.TreeView1->visualItemRect(x).center()));
        }
        // A double-click on a picture makes its folder both the current item and the only selected
        // one, then relists it.
        QCOMPARE(form.TreeView1->currentItem(), A);
        QCOMPARE(form.TreeView1->selectedItems(), QList<QTreeWidgetItem *>{A});
        // The two expected names, x.png and y.png, taken in listing order.
        QCOMPARE(childTexts(A), (QStringList() << platform::lastComponent(expectedChildPaths(F + "/A")[0])
                                          << platform::lastComponent(expectedChildPaths(F + "/A")[1])));
        QCOMPARE(form.Thumbnails1->Files(), picturesOf(F + "/A"));
        QCOMPARE(form.Label1->text(), u" 2 files"_s);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 2);
    }

    void doubleClickOnAFolderStaysThere_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain folder") << u"B"_s;
        // A folder whose name ends like a picture must still be treated as a folder.
        QTest::newRow("folder named like a picture") << u"holiday.jpg"_s;
        QTest::newRow("placeholder") << TForm1::NoImageFiles;
    }
    void doubleClickOnAFolderStaysThere()
    {
        QFETCH(QString, name);
        testing::TempHome home;
        const QString F = home.pictures();
        QVERIFY(testing::makeFolder(F + "/B"));
        QVERIFY(testing::makeFolder(F + "/holiday.jpg"));
        QVERIFY(testing::makePicture(F + "/p.jpg", 20, 20));
        TForm1 form;
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        // The placeholder case uses B's only child.
        QTreeWidgetItem *item = name == TForm1::NoImageFiles ? childItem(root, u"B"_s)->child(0) : childItem(root, name);
        QVERIFY(item);
        form.TreeView1->setCurrentItem(item);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        const QStringList files = form.Thumbnails1->Files();
        // A double-click on a folder or the placeholder leaves the current item and the view's
        // files as they were and starts no load.
        form.TreeView1DblClick();
        QCOMPARE(form.TreeView1->currentItem(), item);
        QCOMPARE(form.Thumbnails1->Files(), files);
        QVERIFY(!form.Thumbnails1->IsLoading());
    }

    void copyEntriesOnlyForAPicture_data()
    {
        QTest::addColumn<QString>("item"); // path below the root, "" for the root itself
        QTest::addColumn<bool>("enabled");
        QTest::newRow("picture") << u"p.jpg"_s << true;
        QTest::newRow("picture in a subfolder") << u"A/x.PNG"_s << true;
        QTest::newRow("folder") << u"A"_s << false;
        QTest::newRow("folder named holiday.jpg") << u"holiday.jpg"_s << false;
        QTest::newRow("placeholder") << u"B/"_s + TForm1::NoImageFiles << false;
        // Listed while the file existed and removed just after, so its item is still shown but no
        // file remains.
        QTest::newRow("picture gone since listing") << u"gone.jpg"_s << false;
        QTest::newRow("root") << QString() << false;
    }
    void copyEntriesOnlyForAPicture()
    {
        QFETCH(QString, item);
        QFETCH(bool, enabled);
        testing::TempHome home;
        const QString F = home.pictures();
        QVERIFY(testing::makePicture(F + "/A/x.PNG", 20, 20));
        QVERIFY(testing::makeFolder(F + "/B"));
        QVERIFY(testing::makePicture(F + "/holiday.jpg/in.png", 20, 20));
        QVERIFY(testing::makePicture(F + "/p.jpg", 20, 20));
        QVERIFY(testing::makePicture(F + "/gone.jpg", 20, 20));
        testing::MessageCapture messages;
        TForm1 form;
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        // Deleted after the listing, so the item stays in the tree.
        QVERIFY(QFile::remove(F + "/gone.jpg"));
        // From the opposite state, so a handler that writes nothing fails.
        QTreeWidgetItem *p = childItem(root, u"p.jpg"_s);
        // Starting from the opposite state, A if the entries should end enabled, p.jpg if
        // disabled.
        form.TreeView1->setCurrentItem(enabled ? childItem(root, u"A"_s) : p);
        QVERIFY(copyEntriesEnabled(form, !enabled));
        QTreeWidgetItem *target = root;
        // Follows the path one name at a time from the root; an empty path leaves the root itself.
        for (const QString &part : item.split(u'/', Qt::SkipEmptyParts))
            target = childItem(target, part);
        QVERIFY(target);
        form.TreeView1->setCurrentItem(target);
        QVERIFY(copyEntriesEnabled(form, enabled));
        // The actions themselves stay enabled.
        QVERIFY(form.Action2->isEnabled());
        QVERIFY(messages.messages.isEmpty());
    }

    void selectingNothingDisablesTheCopyEntries()
    {
        testing::TempHome home;
        QVERIFY(testing::makePicture(home.pictures() + "/p.jpg", 20, 20));
        TForm1 form;
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        form.TreeView1->setCurrentItem(childItem(root, u"p.jpg"_s));
        QVERIFY(copyEntriesEnabled(form, true));
        form.TreeView1->clearSelection();
        QVERIFY(form.TreeView1->selectedItems().isEmpty());
        // With nothing selected the entries turn off, while the view keeps the files it shows.
        QVERIFY(copyEntriesEnabled(form, false));
        QCOMPARE(form.Thumbnails1->Files(), QStringList{home.pictures() + "/p.jpg"});
    }

    void realFolderNamedLikeThePlaceholderIsFilled()
    {
        testing::TempHome home;
        const QString F = home.pictures();
        const QString odd = F + u'/' + TForm1::NoImageFiles;
        QVERIFY(testing::makePicture(odd + "/in.png", 30, 20));
        QVERIFY(testing::makeFolder(odd + "/deeper"));
        TForm1 form;
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        QTreeWidgetItem *item = childItem(root, TForm1::NoImageFiles);
        QVERIFY(item);
        // A real folder carries its path as tag, unlike the placeholder, whose tag is empty.
        QCOMPARE(TForm1::Tag(item), odd);
        QCOMPARE(childTexts(item), (QStringList{u"deeper"_s, u"in.png"_s}));

        // Selecting it fills it like any folder; its own empty subfolder then gets a real
        // placeholder.
        form.TreeView1->setCurrentItem(item);
        QCOMPARE(childTexts(item), (QStringList{u"deeper"_s, u"in.png"_s}));
        QCOMPARE(childTexts(childItem(item, u"deeper"_s)), QStringList{TForm1::NoImageFiles});
        QCOMPARE(form.Thumbnails1->Files(), QStringList{odd + "/in.png"});
        QCOMPARE(form.Label1->text(), u" 1 files"_s);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 1);
        QVERIFY(form.Thumbnails1->Bitmap(0));
        QCOMPARE(form.Thumbnails1->Bitmap(0)->size(), QSize(30, 20));
    }

    void subfolderVanishingDuringTheSelection_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("deleted") << 0;
        QTest::newRow("turned into a file") << 1;
        QTest::newRow("turned into a broken link") << 2;
        QTest::newRow("turned into a link to a file") << 3;
    }
    void subfolderVanishingDuringTheSelection()
    {
        QFETCH(int, how);
        testing::TempHome home;
        const QString F = home.pictures();
        const QString gone = F + "/Gone";
        QVERIFY(testing::makePicture(gone + "/g.png", 20, 20));
        QVERIFY(testing::makePicture(F + "/Stay/s.png", 20, 20));
        QVERIFY(testing::makePicture(F + "/p.jpg", 40, 30));
        QVERIFY(testing::makePicture(F + "/q.png", 30, 40));
        // A picture on the Desktop puts thumbnails on screen, which the Pictures selection has to
        // replace.
        QVERIFY(testing::makePicture(home.desktop() + "/old.png", 25, 25));
        testing::MessageCapture messages;
        TChangingLister lister;
        TForm1 form;
        // Thumbnails of another folder on screen first.
        form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(1));
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 1);
        // A value left over, so the check below can see it go back to 0.
        form.ProgressBar1->SetValue(1);

        // Set only after the Desktop was shown, so the change happens while Pictures is being
        // filled.
        lister.FVictim = gone;
        // Runs inside the selection below, where a failed check could not
        // stop the test: it says how the change went instead.
        bool changed = false;
        // Every case first removes Gone with its picture; case 1 puts a plain file in its place,
        // case 2 a link to a missing target, case 3 a link to p.jpg, so in no case is Gone a
        // folder when it is listed.
        lister.FChange = [&] {
            changed = QDir(gone).removeRecursively();
            if (how == 1)
                changed = changed && testing::writeFile(gone, "now a file");
            else if (how == 2)
                changed = changed && QFile::link(F + "/nowhere", gone);
            else if (how == 3)
                changed = changed && QFile::link(F + "/p.jpg", gone);
        };
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        // The hook ran during the selection, after the parent listing, which is the moment under
        // test.
        QVERIFY2(lister.FListed, "the subfolder was listed");
        QVERIFY2(changed, "the disk could not be changed");
        QVERIFY(messages.messages.isEmpty());
        QTreeWidgetItem *item = childItem(root, u"Gone"_s);
        QVERIFY(item);
        // Gone keeps its item from the parent listing but gets only a placeholder with an empty
        // tag.
        QCOMPARE(childTexts(item), QStringList{TForm1::NoImageFiles});
        QVERIFY(TForm1::Tag(item->child(0)).isEmpty());
        QCOMPARE(childTexts(childItem(root, u"Stay"_s)), QStringList{u"s.png"_s});
        QVERIFY(childItem(root, u"p.jpg"_s) && childItem(root, u"q.png"_s));
        QVERIFY(root->isExpanded());
        // Gone is not handed to the view in any case, not even as a link to p.jpg.
        const QStringList files = form.Thumbnails1->Files();
        QCOMPARE(files.size(), 2);
        QVERIFY(files.contains(F + "/p.jpg") && files.contains(F + "/q.png"));
        QCOMPARE(form.Label1->text(), u" 2 files"_s);
        // The bar starts again at 0 of the two pictures.
        QCOMPARE(form.ProgressBar1->Value(), 0);
        QCOMPARE(form.ProgressBar1->Max(), 2);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 2);
        for (int i = 0; i < 2; ++i)
            QCOMPARE(form.Thumbnails1->Caption(i)->text(), platform::lastComponent(files[i]));
    }

    void folderWithoutReadPermission()
    {
        // As root, the locked folder would still be readable, so the case would prove nothing.
        if (::geteuid() == 0) {
            // Permissions do not bind root: run this case again as nobody.
            const QString setpriv = QStandardPaths::findExecutable(u"setpriv"_s);
            if (setpriv.isEmpty())
                QSKIP("running as root, and no setpriv to drop to an unprivileged user");
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            // Runs this same test program with only this function, as uid and gid 65534 and with
            // no extra groups.
            p.start(setpriv, {u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s,
                              QCoreApplication::applicationFilePath(), u"folderWithoutReadPermission"_s});
            QVERIFY(p.waitForFinished(120000));
            const QString out = QString::fromLocal8Bit(p.readAll());
            // Without the QtTest start line the child never ran a test, for example because
            // setpriv was refused, so the case is skipped instead of failed.
            if (!out.contains(u"Start testing"_s))
                QSKIP(qPrintable(u"could not run as nobody: "_s + out.left(300)));
            QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, qPrintable(out));
            // Requires the child's own PASS line, so a skip or a failure inside the child is not
            // taken for a pass.
            QVERIFY2(out.contains(u"PASS   : TestFolderTree::folderWithoutReadPermission()"_s), qPrintable(out));
            return;
        }
        testing::TempHome home;
        const QString F = home.pictures();
        const QString locked = F + "/Locked";
        QVERIFY(testing::makePicture(locked + "/l.png", 20, 20));
        QVERIFY(testing::makePicture(F + "/p.jpg", 20, 20));
        // No permissions at all, so the folder can be neither listed nor entered.
        QVERIFY(QFile::setPermissions(locked, {}));
        // Gives the owner back read, write and search rights on leaving, so the temporary home can
        // be removed.
        const auto unlock = qScopeGuard([&] { QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); });
        testing::MessageCapture messages;
        TForm1 form;
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        QTreeWidgetItem *item = childItem(root, u"Locked"_s);
        QVERIFY(item);
        // Locked appears in the parent listing but cannot be read, so it shows only the
        // placeholder, and no message is logged.
        QCOMPARE(childTexts(item), QStringList{TForm1::NoImageFiles});
        QCOMPARE(form.Thumbnails1->Files(), QStringList{F + "/p.jpg"});

        // Selecting it gives an empty view and 0 files, not an error.
        form.TreeView1->setCurrentItem(item);
        QCOMPARE(childTexts(item), QStringList{TForm1::NoImageFiles});
        QVERIFY(form.Thumbnails1->Files().isEmpty());
        QCOMPARE(form.Label1->text(), u" 0 files"_s);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 0);
        QVERIFY(messages.messages.isEmpty());
    }

    void namesThatAreNotUtf8()
    {
        testing::TempHome home;
        // The root as bytes, so raw byte names can be appended and created with POSIX calls that
        // bypass any QString conversion.
        const std::string F = native(home.pictures());
        const std::string sjisFolder = F + "/\x8E\xCA\x90\x5E"; // 写真 in Shift-JIS
        QCOMPARE(::mkdir(sjisFolder.c_str(), 0755), 0);
        QImage wide(60, 30, QImage::Format_RGB32), tall(20, 50, QImage::Format_RGB32), square(35, 35, QImage::Format_RGB32);
        wide.fill(Qt::red), tall.fill(Qt::green), square.fill(Qt::blue);
        QVERIFY(writeNative(sjisFolder + "/\x82\xA0.png", wide, "png"));  // あ.png
        QVERIFY(writeNative(sjisFolder + "/caf\xE9.jpg", tall, "jpeg"));   // Latin-1 café
        QVERIFY(writeNative(F + "/\xED\xB2\x80.bmp", square, "bmp"));     // looks like an escaped surrogate
        testing::MessageCapture messages;
        TForm1 form;
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        form.TreeView1->setCurrentItem(root);
        // The failure message lists every child text, so a wrongly decoded name can be seen.
        QTreeWidgetItem *folder = childItem(root, u"写真"_s);
        QVERIFY2(folder, qPrintable(childTexts(root).join(u", "_s)));
        // The tag maps back to the exact bytes on disk, so the folder can be opened again.
        QCOMPARE(native(TForm1::Tag(folder)), sjisFolder);
        QCOMPARE(form.Thumbnails1->Files().size(), 1);
        // The one picture in the root keeps its bytes through the view's path as well.
        QCOMPARE(native(form.Thumbnails1->Files()[0]), F + "/\xED\xB2\x80.bmp");

        form.TreeView1->setCurrentItem(folder);
        QStringList shown = childTexts(folder);
        shown.sort();
        // The byte that is not valid UTF-8 is shown as U+FFFD, the replacement character.
        QCOMPARE(shown, (QStringList{u"caf\uFFFD.jpg"_s, u"あ.png"_s}));
        for (const QString &t : shown)
            QCOMPARE(QString::fromUtf8(t.toUtf8()), t); // nothing unreadable reaches the screen
        // The shown text may lose bytes, but every tag still names a file that stat finds.
        for (int i = 0; i < folder->childCount(); ++i) {
            struct stat st{};
            QCOMPARE(::stat(native(TForm1::Tag(folder->child(i))).c_str(), &st), 0);
        }
        QCOMPARE(form.Thumbnails1->Files(), tags(folder));
        QCOMPARE(form.Label1->text(), u" 2 files"_s);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        QCOMPARE(form.Thumbnails1->Count(), 2);
        for (int i = 0; i < 2; ++i) {
            QVERIFY(form.Thumbnails1->Bitmap(i));
            const QString caption = form.Thumbnails1->Caption(i)->text();
            // Captions match the tree texts item for item.
            QCOMPARE(caption, folder->child(i)->text(0));
            QCOMPARE(form.Thumbnails1->Bitmap(i)->size(), caption == u"あ.png"_s ? QSize(60, 30) : QSize(20, 50));
        }
        QVERIFY(messages.messages.isEmpty());
    }

    void rootWhoseFolderIsMissingDoesNothing()
    {
        testing::TempHome home;
        QVERIFY(testing::makePicture(home.pictures() + "/p.jpg", 20, 20));
        TForm1 form;
        // Removed after the window was built, so the Desktop item exists while its folder does
        // not.
        QVERIFY(QDir(home.desktop()).removeRecursively());
        testing::MessageCapture messages;
        form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(0));
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        // A value the missing root must leave alone.
        form.ProgressBar1->SetValue(1);

        QTreeWidgetItem *desktop = form.TreeView1->topLevelItem(1);
        QCOMPARE(desktop->text(0), home.desktop());
        form.TreeView1->setCurrentItem(desktop);
        // Selecting it changes nothing: no children, the Pictures files and count stay, the bar
        // stays at 1, nothing loads and the copy entries are off.
        QCOMPARE(desktop->childCount(), 0);
        QCOMPARE(form.Thumbnails1->Files(), QStringList{home.pictures() + "/p.jpg"});
        QCOMPARE(form.Label1->text(), u" 1 files"_s);
        QCOMPARE(form.ProgressBar1->Value(), 1);
        QVERIFY(!form.Thumbnails1->IsLoading());
        QCOMPARE(form.Thumbnails1->Count(), 1);
        QVERIFY(copyEntriesEnabled(form, false));
        QVERIFY(messages.messages.isEmpty());
    }

    void newSelectionScrollsBackToTop()
    {
        testing::TempHome home;
        for (int i = 0; i < 40; ++i)
            QVERIFY(testing::makePicture(home.pictures() + u"/p%1.png"_s.arg(i), 100, 100));
        QVERIFY(testing::makePicture(home.desktop() + "/d.png", 100, 100));
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The scroll box that holds the thumbnails.
        QScrollBar *bar = form.FramedVertScrollBox1->verticalScrollBar();
        QTreeWidgetItem *pictures = form.TreeView1->topLevelItem(0);
        // Desktop with one picture and Documents with none must both send the view back to the
        // top.
        for (QTreeWidgetItem *next : {form.TreeView1->topLevelItem(1), form.TreeView1->topLevelItem(2)}) {
            form.TreeView1->setCurrentItem(pictures);
            QVERIFY(testing::waitForLoad(form.Thumbnails1));
            // The view grows as rows are laid out, so this waits until it can scroll.
            QTRY_VERIFY(bar->maximum() > 200); // the rows have grown the view
            bar->setValue(bar->maximum());
            QVERIFY(bar->value() > 0);
            form.TreeView1->setCurrentItem(next);
            // The jump to the top happens within the selection itself, before any load.
            QCOMPARE(bar->value(), 0);
            QVERIFY(testing::waitForLoad(form.Thumbnails1));
        }
    }

    void progressBarStartsAtZeroOfTheCount()
    {
        testing::TempHome home;
        for (int i = 0; i < 3; ++i)
            QVERIFY(testing::makePicture(home.pictures() + u"/p%1.png"_s.arg(i), 20, 20));
        TForm1 form;
        // A stale maximum of 100 and value of 40 from before.
        form.ProgressBar1->SetMax(100);
        form.ProgressBar1->SetValue(40);
        form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(0));
        // The selection sets the bar to 0 of the 3 pictures at once.
        QCOMPARE(form.ProgressBar1->Value(), 0);
        QCOMPARE(form.ProgressBar1->Max(), 3);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        // Loading the three pictures leaves the maximum at 3.
        QCOMPARE(form.ProgressBar1->Max(), 3);

        form.ProgressBar1->SetValue(2);
        form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(1)); // empty
        QCOMPARE(form.ProgressBar1->Value(), 0);
        // An empty folder gives 0 of 0.
        QCOMPARE(form.ProgressBar1->Max(), 0);
    }
};

FOTRA_TEST_MAIN(TestFolderTree)
#include "tst_folder_tree.moc"
