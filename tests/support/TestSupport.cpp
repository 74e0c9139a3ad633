/*
 * Implements the shared test helpers: a temporary home that redirects HOME and XDG_CONFIG_HOME
 * while it lives, pictures drawn and encoded through QImageWriter, raw POSIX writes for byte-named
 * paths, colour and picture comparisons, tree walks, event-loop waits and message-box capture.
 * TempHome and MessageCapture save the state they replace and put it back in their destructors, so
 * they nest as scopes. The file-level runtimeDir is shared by the application set-up functions.
 * prepareTestEnvironment comes before the QApplication, initTestApplication after it, and
 * finishTestApplication last, which also drops the runtime folder.
 */
#include "TestSupport.h"

#include "Application.h"
#include "Thumbnails.h"
#include "Unit1.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QTreeWidget>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace testing {

// The old values are read before anything changes, so the destructor can write them back.
TempHome::TempHome() : FOldHome(qgetenv("HOME")), FOldConfig(qgetenv("XDG_CONFIG_HOME"))
{
    const QString r = root();
    for (const char *d : {"Pictures", "Desktop", "Documents", "Downloads", ".config"})
        QDir(r).mkpath(d);
    // The entries use $HOME, so they resolve against the new home once HOME is switched below. If
    // the open fails, the folders still exist.
    QFile dirs(r + "/.config/user-dirs.dirs");
    if (dirs.open(QIODevice::WriteOnly)) {
        dirs.write("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                   "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
                   "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                   "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n");
    }
    // The environment is switched only after the tree is ready. encodeName gives the path in the
    // system's file-name bytes.
    qputenv("HOME", QFile::encodeName(r));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(r + "/.config"));
}

TempHome::~TempHome()
{
    qputenv("HOME", FOldHome);
    qputenv("XDG_CONFIG_HOME", FOldConfig);
    // removeTree runs before FDir's own destructor, so names QDir would skip are removed too.
    removeTree(root());
}

bool makeFolder(const QString &path) { return QDir().mkpath(path); }

QImage cornerPattern(int w, int h, QColor color, QImage::Format format)
{
    QImage image(w, h, format);
    image.fill(color);
    QPainter p(&image);
    // Corners in distinct colours, so a wrong orientation or crop shows.
    const int cw = qMax(1, w / 4), ch = qMax(1, h / 4);
    p.fillRect(0, 0, cw, ch, Qt::red);
    p.fillRect(w - cw, 0, cw, ch, Qt::green);
    p.fillRect(0, h - ch, cw, ch, Qt::blue);
    p.fillRect(w - cw, h - ch, cw, ch, Qt::yellow);
    return image;
}

bool makePicture(const QString &path, int w, int h, const char *format, QColor color)
{
    const QImage image = cornerPattern(w, h, color);
    // A failed mkpath is not reported here; the save then fails and returns false.
    QDir().mkpath(QFileInfo(path).path());
    return image.save(path, format);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

bool makeNumberedPictures(const QString &folder, int n, QSize size, const std::function<QColor(int)> &colour)
{
    for (int k = 0; k < n; ++k) {
        // Numbers are zero-padded to three digits, so p000 to p999 sort by name in creation order.
        const QString path = folder + QStringLiteral("/p%1.png").arg(k, 3, 10, QLatin1Char('0'));
        // A null format lets save pick the format from the extension.
        const bool made = colour ? makePicture(path, size.width(), size.height(), nullptr, colour(k))
                                 : makePicture(path, size.width(), size.height());
        if (!made)
            return false;
    }
    return true;
}

QByteArray encodedPicture(const QImage &image, const char *format, bool progressive, int compression)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    writer.setCompression(compression);
    // On failure the partly filled buffer is dropped and an empty array is returned.
    if (!writer.write(image))
        return {};
    return out;
}

bool writeNative(const std::string &path, const QByteArray &bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // One write call only: a short write, or -1, makes the result false without retrying.
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    // The descriptor is closed even when the write failed.
    return ::close(fd) == 0 && ok;
}

bool writeNative(const std::string &path, const QImage &image, const char *format)
{
    const QByteArray bytes = encodedPicture(image, format);
    return !bytes.isEmpty() && writeNative(path, bytes);
}

void removeTree(const QString &path)
{
    std::error_code ec;
    // The error_code overload does not throw; every error, including a missing path, is ignored.
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(path).toStdString()), ec);
}

QString procStatus(qint64 pid, const char *key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return QString::fromLatin1(line.mid(qsizetype(qstrlen(key)))).trimmed();
    return {};
}

QImage onScreen(QWidget *window, QWidget *part)
{
    // The part's origin in window coordinates; the grab reads the screen, so nothing is painted
    // again for it.
    const QPoint at = part->mapTo(window, QPoint(0, 0));
    return window->screen()
        ->grabWindow(window->winId(), at.x(), at.y(), part->width(), part->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

bool nearColour(QColor a, QColor b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance && qAbs(a.alpha() - b.alpha()) <= tolerance;
}

QString colourName(QColor c) { return c.name(c.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb); }

double peakSignalToNoise(const QImage &a, const QImage &b)
{
    // Converting to RGB32 drops alpha. The loops take their bounds from `a`, so `b` must be at
    // least as large.
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    qint64 n = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            for (int d : {qRed(p[col]) - qRed(q[col]), qGreen(p[col]) - qGreen(q[col]), qBlue(p[col]) - qBlue(q[col])})
                sum += double(d) * d;
            n += 3;
        }
    }
    // The mean squared error is taken over three channels per pixel. A mean of 1 gives
    // 10·log10(65025) ≈ 48.1 dB. Equal or empty pictures return INFINITY before any division by
    // zero.
    return sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

QTreeWidgetItem *childItem(const QTreeWidgetItem *parent, const QString &text)
{
    // A null parent ends the loop before any child is read.
    for (int i = 0; parent && i < parent->childCount(); ++i)
        if (parent->child(i)->text(0) == text)
            return parent->child(i);
    return nullptr;
}

QStringList childTexts(const QTreeWidgetItem *item)
{
    QStringList out;
    for (int i = 0; i < item->childCount(); ++i)
        out << item->child(i)->text(0);
    return out;
}

QList<QTreeWidgetItem *> allItems(const QTreeWidget *tree)
{
    QList<QTreeWidgetItem *> out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        out << tree->topLevelItem(i);
    // Breadth-first: the list grows while it is walked, so indexes are used, because appending may
    // reallocate and invalidate iterators.
    for (qsizetype next = 0; next < out.size(); ++next)
        for (int i = 0; i < out[next]->childCount(); ++i)
            out << out[next]->child(i);
    return out;
}

MessageCapture::MessageCapture()
{
    // The lambda holds `this`; the destructor puts the previous sink back, so captures must end in
    // reverse order of creation.
    FPrevious = platform::setMessageSink([this](QWidget *, platform::MessageKind kind, const QString &title,
                                                const QString &text) { messages.append({kind, title, text}); });
}

MessageCapture::~MessageCapture() { platform::setMessageSink(FPrevious); }

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // done is tested before the deadline, so a condition that holds at expiry still returns true.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QTest::qSleep(1); // leaves the load threads the cores between passes
    }
    return true;
}

bool waitForLoad(TThumbnails *view, int timeoutMs)
{
    // The extra pass delivers the repaint that the end of the load posted.
    if (!waitUntil([view] { return !view->IsLoading(); }, timeoutMs))
        return false;
    QCoreApplication::processEvents();
    return true;
}

bool waitForLoadThreads(int timeoutMs)
{
    // Once the pool is idle, processEvents delivers the results its threads queued.
    if (!TThumbnails::LoadThreads().waitForDone(timeoutMs))
        return false;
    QCoreApplication::processEvents();
    return true;
}

bool showAndLoadPictures(TForm1 &form)
{
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return false;
    // Selecting the first top-level item starts the load that waitForLoad then waits on.
    form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(0));
    if (!waitForLoad(form.Thumbnails1))
        return false;
    QCoreApplication::processEvents();
    return true;
}

namespace {
// Created by prepareTestEnvironment and released by finishTestApplication, so XDG_RUNTIME_DIR
// stays valid for the whole run.
std::unique_ptr<QTemporaryDir> runtimeDir;
}

void prepareTestEnvironment()
{
    // QTemporaryDir makes its folder with mode 0700, as Qt wants it.
    runtimeDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/fotra-runtime-XXXXXX");
    // If the folder could not be made, XDG_RUNTIME_DIR is left as it was.
    if (runtimeDir->isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir->path()));
}

void initTestApplication(QApplication &app)
{
    // Covers a main that did not call prepareTestEnvironment itself.
    if (!runtimeDir)
        prepareTestEnvironment();
    // tst_viewer_plugins runs without them, as the program does.
    InitApplication(app, ImagePlugins::Kept);
}

void finishTestApplication()
{
    // A suite leaves nothing stuck: what it hung, it let go again.
    if (!TForm1::EndBackgroundWork(120000)) {
        std::fprintf(stderr, "background work still running at the end of the suite\n");
        std::fflush(nullptr);
        // _Exit skips destructors and atexit handlers, so stuck threads cannot block the exit.
        // stdio is flushed first because _Exit does not flush it.
        std::_Exit(1);
    }
    runtimeDir.reset();
}

TShownBox ShowBoxOf(QAction *entry)
{
    TShownBox shown;
    QTimer poll;
    // Polls every 20 ms; `seen` makes sure only the first box found is recorded and answered.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || shown.seen)
            return;
        shown.seen = true;
        shown.title = box->windowTitle();
        shown.text = box->text();
        shown.format = box->textFormat();
        // If the label is not found, labelText and labelFormat keep their defaults.
        if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
            shown.labelText = label->text();
            shown.labelFormat = label->textFormat();
        }
        shown.icon = box->icon();
        shown.buttons = box->standardButtons();
        shown.buttonCount = box->buttons().size();
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(20);
    // Stop waiting however the box behaves, so the test cannot hang.
    QTimer::singleShot(10000, &poll, [] {
        if (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
    });
    entry->trigger();
    // The copy decodes in the background: its box comes when it ends.
    (void)QTest::qWaitFor([&] { return shown.seen; }, 10000); // a box never seen fails the caller
    return shown;
}


} // namespace testing
