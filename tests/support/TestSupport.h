#pragma once
// Shared pieces of the test suites: a throw-away home with the four standard
// folders, small generated pictures, files written by their native bytes,
// colour comparisons, tree look-ups, waits for a load and a capture of the
// message boxes.
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <string>

#include "error_display.h"

class QTreeWidget;
class QTreeWidgetItem;
class TForm1;
class TThumbnails;

// Calls a void helper that checks with QVERIFY / QCOMPARE, and leaves the
// calling test function when one of those checks failed (a failed check only
// leaves the helper itself).
#define FOTRA_CHECK(call)                                                                                              \
    do {                                                                                                               \
        call;                                                                                                          \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

namespace testing {

// A fresh HOME whose XDG user directories are Pictures, Desktop, Documents
// and Downloads below it, all created; QStandardPaths reads them from there.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString root() const { return FDir.path(); }
    QString pictures() const { return root() + "/Pictures"; }
    QString desktop() const { return root() + "/Desktop"; }
    QString documents() const { return root() + "/Documents"; }
    QString downloads() const { return root() + "/Downloads"; }

private:
    QTemporaryDir FDir;
    QByteArray FOldHome, FOldConfig;
};

// A picture of w x h with a pattern that tells its corners apart, saved in
// the format the extension of `path` names, unless `format` is given. Parent
// folders are created.
bool makePicture(const QString &path, int w, int h, const char *format = nullptr, QColor color = QColor(40, 140, 200));
// The picture makePicture saves: `color` with red, green, blue and yellow corners.
QImage cornerPattern(int w, int h, QColor color = QColor(40, 140, 200), QImage::Format format = QImage::Format_ARGB32);
bool makeFolder(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);
// n pictures of `size` in `folder`, named p000.png, p001.png, ... in that
// order; picture k has the body colour colour(k) when that is given.
bool makeNumberedPictures(const QString &folder, int n, QSize size, const std::function<QColor(int)> &colour = {});
// `image` as a file of `format` ("png", "jpeg", ...) holds it, at the
// writer's `compression` (for TIFF, 1 is LZW); empty when it cannot be encoded.
QByteArray encodedPicture(const QImage &image, const char *format, bool progressive = false, int compression = -1);

// Files named by the bytes the system uses for their paths, which need not
// be UTF-8. Writes `bytes` there, replacing what was; whether all went.
bool writeNative(const std::string &path, const QByteArray &bytes);
// `image` encoded as `format` and written so; false when it cannot be encoded.
bool writeNative(const std::string &path, const QImage &image, const char *format);
// Removes the tree at `path` with everything in it: QDir (and so
// QTemporaryDir) skips names that are not UTF-8.
void removeTree(const QString &path);

// The value of `key` ("VmPeak:", "State:", ...) in /proc/<pid>/status,
// trimmed; empty when the process or the key is not there.
QString procStatus(qint64 pid, const char *key);

// Whether red, green, blue and alpha of `a` and `b` each differ by at most
// `tolerance`. A QRgb given here counts as opaque, as QColor takes it.
bool nearColour(QColor a, QColor b, int tolerance);
// What the screen shows of `part` of `window` now: what its last paints
// left, with nothing painted again for the grab.
QImage onScreen(QWidget *window, QWidget *part);
// "#rrggbb", or "#aarrggbb" when not opaque: for failure messages.
QString colourName(QColor c);
// How close `b` is to `a` (pictures of one size), over red, green and blue,
// in dB; infinite when they are equal.
double peakSignalToNoise(const QImage &a, const QImage &b);

// The first child of `parent` that shows `text`; null when there is none,
// or no parent.
QTreeWidgetItem *childItem(const QTreeWidgetItem *parent, const QString &text);
// What the children of `item` show, in order.
QStringList childTexts(const QTreeWidgetItem *item);
// Every item of the tree, level by level.
QList<QTreeWidgetItem *> allItems(const QTreeWidget *tree);

// Collects what would have been shown in message boxes.
struct Message {
    platform::MessageKind kind;
    QString title;
    QString text;
};
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    QList<Message> messages;

private:
    platform::MessageSink FPrevious;
};

// Processes events until `done` holds, looking after every pass so that a
// load is caught early on; false when `timeoutMs` runs out first.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 30000);
// Waits (processing events) until the view's current load has handed over its
// last repaint, and the paint it asked for has run.
bool waitForLoad(TThumbnails *view, int timeoutMs = 30000);
// Waits until every load thread has finished, then delivers what they
// posted, so that nothing of a load is still on its way.
bool waitForLoadThreads(int timeoutMs = 30000);
// Shows the window, selects the Pictures root and waits until its load is in.
bool showAndLoadPictures(TForm1 &form);

// What the real message box showed, seen from a timer while it is modal,
// then closed with OK.
struct TShownBox {
    bool seen = false;
    QString title, text, labelText;
    Qt::TextFormat format = Qt::AutoText, labelFormat = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    qsizetype buttonCount = -1;
};

// Triggers `entry` and waits for the box it brings (a copy's comes when
// its background decode ends).
TShownBox ShowBoxOf(QAction *entry);

} // namespace testing

// Like QTEST_MAIN, with the application set up as the program entry does.
#define FOTRA_TEST_MAIN(TestClass)                                                                                    \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        testing::prepareTestEnvironment();                                                                            \
        QApplication app(argc, argv);                                                                                  \
        testing::initTestApplication(app);                                                                            \
        TestClass tc;                                                                                                  \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        const int rc = QTest::qExec(&tc, argc, argv);                                                                  \
        testing::finishTestApplication();                                                                             \
        return rc;                                                                                                     \
    }

namespace testing {
// Before the application object: a private XDG_RUNTIME_DIR (mode 0700), so
// Qt needs no shared runtime folder and warns about none.
void prepareTestEnvironment();
void initTestApplication(QApplication &app);
void finishTestApplication();
} // namespace testing
