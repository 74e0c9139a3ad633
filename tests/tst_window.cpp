// The window as it starts: title, size, controls, menus, actions and roots.
#include "TestSupport.h"
#include "Thumbnails.h"
#include "Unit1.h"

#include <QMenuBar>
#include <QSlider>
#include <QStatusBar>

class TestWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each of the four roots must match one of the TempHome folders, in the order pictures,
    // desktop, documents, downloads, by both its shown text and its Tag, and must have no children
    // yet.
    void startsWithFourRootsInOrder()
    {
        testing::TempHome home;
        TForm1 form;
        QCOMPARE(form.TreeView1->topLevelItemCount(), 4);
        const QStringList expected{home.pictures(), home.desktop(), home.documents(), home.downloads()};
        for (int i = 0; i < 4; ++i) {
            QTreeWidgetItem *root = form.TreeView1->topLevelItem(i);
            QCOMPARE(root->text(0), expected[i]);
            QCOMPARE(TForm1::Tag(root), expected[i]);
            QCOMPARE(root->childCount(), 0);
        }
        // Nothing is selected and no thumbnail is loaded at start, so MenuItem6 and MenuItem2 are
        // expected to be disabled.
        QVERIFY(form.TreeView1->selectedItems().isEmpty());
        QCOMPARE(form.Thumbnails1->Count(), 0);
        QVERIFY(!form.MenuItem6->isEnabled());
        QVERIFY(!form.MenuItem2->isEnabled());
    }

    void titleSizeAndStoredProperties()
    {
        testing::TempHome home;
        TForm1 form;
        form.show();
        // Waits until the window is exposed, so the sizes compared below come from the shown,
        // laid-out window.
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.windowTitle(), QStringLiteral("Fotra Viewer  v1.4.0"));
        // The client height is the central widget plus the status bar: for example, 531 (scroll
        // box) + 120 (Panel1) + 22 (status bar) = 673.
        QCOMPARE(form.centralWidget()->height() + form.StatusBar1->height(), 673);
        QCOMPARE(form.centralWidget()->width(), 1046);
        QCOMPARE(form.TreeView1->width(), 297);
        QCOMPARE(form.StatusBar1->height(), 22);
        QCOMPARE(form.Panel1->height(), 120);
        QCOMPARE(form.FramedVertScrollBox1->height(), 531);
        // The thumbnails' minimum height is the scroll box's height of 531, compared as a float.
        QCOMPARE(form.Thumbnails1->MinHeight(), 531.0f);
        QCOMPARE(form.Thumbnails1->ThumbnailSize(), 100);
        QCOMPARE(form.Thumbnails1->InnerMargin(), 10);
        QVERIFY(form.Thumbnails1->AutoSize());
        QCOMPARE(form.TrackBar1->minimum(), 0);
        QCOMPARE(form.TrackBar1->maximum(), 5);
        QCOMPARE(form.TrackBar1->value(), 0); // slider and thumbnails agree from the start
        QCOMPARE(form.Label1->text(), QString());
        QCOMPARE(form.ProgressBar1->Value(), 0);
        QCOMPARE(form.ProgressBar1->Max(), 100);
        QVERIFY(form.Label2->isHidden());
        QCOMPARE(form.Label2->text(), QStringLiteral("クリップボードにコピーされました"));
    }

    // The window at its stored position and client size, and the status
    // bar's controls as stored in it.
    void storedPlaces_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("place"); // in the parent; the window's: on the screen, its client area
        QTest::newRow("window") << "Form1" << QRect(400, 360, 1046, 673);
        QTest::newRow("Label1") << "Label1" << QRect(0, 0, 120, 22);
        QTest::newRow("ProgressBar1") << "ProgressBar1" << QRect(120, 3, 100, 16);
        // 120 + 100 = 220, so Label2's left edge is the pixel just after the progress bar's last
        // column.
        QTest::newRow("Label2: right after the bar") << "Label2" << QRect(220, 0, 165, 22);
        QTest::newRow("TrackBar1") << "TrackBar1" << QRect(64, 48, 177, 18);
    }

    void storedPlaces()
    {
        QFETCH(QString, name);
        QFETCH(QRect, place);
        testing::TempHome home;
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The "window" row is recognised by its name equalling the form's objectName; any other
        // name is looked up as a child widget.
        if (name == form.objectName()) {
            // The client area is the part below the menu bar.
            QCOMPARE(QRect(form.pos(), QSize(form.centralWidget()->width(),
                                             form.centralWidget()->height() + form.StatusBar1->height())),
                     place);
            return;
        }
        // findChild searches all descendants by object name, so a renamed control fails the
        // QVERIFY below rather than crashing.
        const QWidget *control = form.findChild<QWidget *>(name);
        QVERIFY(control);
        QCOMPARE(control->geometry(), place);
    }

    // Label2 stands right after the bar, but its text keeps clear of the
    // bar's frame.
    void copyNoticeTextClearOfTheBar()
    {
        testing::TempHome home;
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Label2->show();
        // Lets the pending show of Label2 be processed before the status bar is grabbed.
        QCoreApplication::processEvents();
        const QImage bar = form.StatusBar1->grab().toImage();
        // right() is x + width - 1: 120 + 100 - 1 = 219 for the stored bar.
        const int barRight = form.ProgressBar1->geometry().right();
        int firstInk = -1; // the leftmost column of the label's white text
        // The child geometries are used directly as pixel coordinates in the status bar's grab.
        // The scan goes column by column to the right of the bar and stops at the first column
        // holding a bright pixel.
        for (int x = barRight + 1; x <= form.Label2->geometry().right() && firstInk < 0; ++x)
            for (int y = form.Label2->y(); y <= form.Label2->geometry().bottom(); ++y) {
                const QRgb p = bar.pixel(x, y);
                // A pixel counts as text only if all three channels exceed 160: (200, 200, 200)
                // counts, while (170, 150, 255) does not.
                if (qRed(p) > 160 && qGreen(p) > 160 && qBlue(p) > 160) {
                    firstInk = x;
                    break;
                }
            }
        // Fails when no bright pixel is found at all, meaning the label drew no text inside its
        // own rectangle.
        QVERIFY(firstInk >= 0);
        // At least four clear columns are needed: with the bar ending at 219, the text may start
        // no earlier than 223.
        QVERIFY2(firstInk - barRight >= 4,
                 qPrintable(QStringLiteral("text at x %1, bar ends at x %2").arg(firstInk).arg(barRight)));
    }

    void menusAndActions()
    {
        testing::TempHome home;
        TForm1 form;
        const QList<QAction *> top = form.MainMenu1->actions();
        QCOMPARE(top.size(), 2);
        QCOMPARE(top[0]->text(), QStringLiteral("ファイル"));
        QCOMPARE(top[1]->text(), QStringLiteral("アイテム"));
        const QList<QAction *> file = form.MenuItem3->actions();
        QCOMPARE(file.size(), 1);
        QCOMPARE(file[0]->text(), QStringLiteral("Fotra を終了"));
        const QStringList items{QStringLiteral("全て折りたたむ"), QStringLiteral("クリップボードにコピー"),
                                QStringLiteral("ビューアで開く")};
        // The Items menu on the menu bar and the popup menu must list the same three entries in
        // the same order, with only the copy entry disabled.
        for (QMenu *menu : {form.MenuItem4, form.PopupMenu1}) {
            const QList<QAction *> entries = menu->actions();
            QCOMPARE(entries.size(), 3);
            for (int i = 0; i < 3; ++i)
                QCOMPARE(entries[i]->text(), items[i]);
            QVERIFY(entries[0]->isEnabled());
            QVERIFY(!entries[1]->isEnabled());
            QVERIFY(entries[2]->isEnabled());
        }
        // The actions stay enabled; only the entries carry the copy state.
        QVERIFY(form.Action2->isEnabled());
        // FileHideAppOthers1 is expected to be both hidden and disabled, not merely hidden.
        QVERIFY(!form.FileHideAppOthers1->isVisible());
        QVERIFY(!form.FileHideAppOthers1->isEnabled());
        QCOMPARE(form.FileExit1->property("hint").toString(), QStringLiteral("終了|アプリケーションを終了します"));
        QCOMPARE(form.FileHideAppOthers1->property("hint").toString(),
                 QStringLiteral("他を非表示|他のすべてのアプリケーションを非表示にします"));
        // All three item actions share one category and none has a shortcut.
        for (QAction *a : {form.Action1, form.Action2, form.Action3})
            QCOMPARE(a->property("category").toString(), QStringLiteral("アイテム"));
        for (QAction *a : {form.Action1, form.Action2, form.Action3})
            QVERIFY(a->shortcut().isEmpty());
    }
};

FOTRA_TEST_MAIN(TestWindow)
#include "tst_window.moc"
