// The viewer loads no image plugin at any time: it decodes nothing itself,
// and a plugin in its process is code that bytes of a file or a name could
// reach (a picture inside a name shown as rich text, say). This suite runs
// the application set up as the program entry does, without the plugins the
// other suites keep for making their pictures.
#include "Application.h"
#include "TestSupport.h"
#include "Thumbnails.h"
#include "Unit1.h"
#include "clipboard.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// The image plugins mapped into this process now.
QStringList MappedImagePlugins()
{
    QFile maps(u"/proc/self/maps"_s);
    if (!maps.open(QIODevice::ReadOnly))
        return {u"cannot read /proc/self/maps"_s};
    QStringList found;
    for (const QByteArray &line : maps.readAll().split('\n'))
        if (line.contains("/imageformats/"))
            found << QString::fromLocal8Bit(line.mid(line.lastIndexOf(' ') + 1));
    found.removeDuplicates();
    return found;
}

} // namespace

class TestViewerPlugins : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void noneAfterStart()
    {
        testing::TempHome home;
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCoreApplication::processEvents();
        QVERIFY(!QApplication::windowIcon().isNull());
        QCOMPARE(MappedImagePlugins(), QStringList());
    }

    void noneAfterLoadAndCopies()
    {
        testing::TempHome home;
        // Made with Qt's built-in writers; the name carries a picture as a
        // data address (the start of an MNG stream), which rich text would
        // hand to whatever plugin claims it.
        const QString markup = u"<img src=\"data:;base64,ik1ORw0KGgo=\">.jpg"_s;
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(QColor(30, 120, 200));
        QVERIFY(picture.save(home.pictures() + "/a.png", "PNG"));
        QVERIFY(picture.save(home.pictures() + "/b.bmp", "BMP"));
        QVERIFY(testing::writeFile(home.pictures() + "/" + markup, "not a picture"));
        QVERIFY(testing::writeFile(home.pictures() + "/c.tif", "not a picture either"));
        platform::setClipboardAvailable(true);
        TForm1 form;
        QVERIFY(testing::showAndLoadPictures(form));
        QCOMPARE(form.Thumbnails1->Count(), 4);
        QCOMPARE(MappedImagePlugins(), QStringList());

        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        QTreeWidgetItem *good = testing::childItem(root, u"a.png"_s);
        QVERIFY(good);
        form.TreeView1->setCurrentItem(good);
        form.MenuItem6->trigger();
        QTRY_VERIFY(!form.IsCopying()); // the copy runs in the background
        QCOMPARE(QGuiApplication::clipboard()->image().size(), QSize(64, 48));
        QCOMPARE(MappedImagePlugins(), QStringList());

        QTreeWidgetItem *broken = testing::childItem(root, markup);
        QVERIFY(broken);
        form.TreeView1->setCurrentItem(broken);
        const testing::TShownBox box = testing::ShowBoxOf(form.MenuItem6);
        QVERIFY(box.seen);
        QCOMPARE(box.labelFormat, Qt::PlainText);
        QVERIFY(box.labelText.contains(markup));
        QCOMPARE(MappedImagePlugins(), QStringList());
    }
};

int main(int argc, char **argv)
{
    testing::prepareTestEnvironment();
    QApplication app(argc, argv);
    InitApplication(app); // as the program entry does, image plugins left out
    TestViewerPlugins tc;
    QTEST_SET_MAIN_SOURCE_PATH
    const int rc = QTest::qExec(&tc, argc, argv);
    testing::finishTestApplication();
    return rc;
}

#include "tst_viewer_plugins.moc"
