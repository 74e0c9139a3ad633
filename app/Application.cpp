#include "Application.h"

#include "Unit1.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>

static void InitResources() { Q_INIT_RESOURCE(Fotra); }

QIcon ApplicationIcon()
{
    // The installed theme icon where there is one (the desktop may restyle
    // it); the same pictures from the resources otherwise, so a program run
    // from the build tree or an unusual prefix still has its icon. Read as
    // PNG by name: a reader that guesses asks every image plugin.
    QIcon bundled;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QImageReader reader(QStringLiteral(":/fotra/icons/fotra-%1.png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        bundled.addPixmap(QPixmap::fromImage(reader.read()));
    }
    return QIcon::fromTheme(QStringLiteral("fotra"), bundled);
}

static void KeepImagePluginsOut()
{
    // The viewer decodes no picture itself, yet Qt loads every image plugin
    // whenever something lets a reader guess a format: the style's own
    // icons, a picture inside rich text. Each kind of plugin is looked for
    // on the library paths when first asked for, so with the platform's
    // plugins loaded by now, emptying the paths leaves the image formats to
    // Qt's built-in ones (PNG, BMP, XPM, PPM) for good.
    QCoreApplication::setLibraryPaths({});
}

void EndBackgroundWorkOrExit(int rc)
{
    // Cancelled loads and listings end well within it; stuck ones never do.
    constexpr int kGraceMs = 200;
    if (TForm1::EndBackgroundWork(kGraceMs))
        return;
    std::fflush(nullptr);
    std::_Exit(rc);
}

void InitApplication(QApplication &app, ImagePlugins plugins)
{
    if (plugins == ImagePlugins::LeftOut)
        KeepImagePluginsOut();
    InitResources(); // the style lives in a static library
    QApplication::setApplicationName(QStringLiteral("Fotra"));
    QApplication::setApplicationVersion(QStringLiteral(FOTRA_VERSION));
    // Ties the window to the installed menu entry (Wayland's app id, and the
    // icon shown by task bars): the entry is installed as FOTRA_APP_ID.desktop.
    QGuiApplication::setDesktopFileName(QStringLiteral(FOTRA_APP_ID));
    QApplication::setWindowIcon(ApplicationIcon());
    QFile style(QStringLiteral(":/fotra/Fotra.qss"));
    if (style.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(style.readAll()));
}
