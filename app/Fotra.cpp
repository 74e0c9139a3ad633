// Program entry.
#include "Application.h"
#include "Unit1.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Qt alone only says "could not connect to display" and aborts.
bool NoDisplay()
{
    // An explicitly chosen platform other than xcb or wayland, offscreen for example, needs
    // neither variable and counts as having a display.
    const QByteArray platformName = qgetenv("QT_QPA_PLATFORM");
    if (!platformName.isEmpty() && !platformName.startsWith("xcb") && !platformName.startsWith("wayland"))
        return false;
    // Wayland needs only its own variable.
    if (platformName.startsWith("wayland"))
        return qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    // xcb needs only DISPLAY.
    if (platformName.startsWith("xcb"))
        return qEnvironmentVariableIsEmpty("DISPLAY");
    // With no platform set, either variable is enough.
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char *argv[])
{
    if (NoDisplay()) {
        std::fprintf(stderr,
                     "Fotra: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "Start it from a desktop session, or under a virtual display\n"
                     "(xvfb-run comes with Debian's xvfb package: sudo apt-get install xvfb):\n"
                     "  xvfb-run -a %s\n",
                     argv[0]);
        // Returns before QApplication is made, so Qt never tries to connect.
        return 2;
    }
    QApplication app(argc, argv);
    InitApplication(app);
    int rc = 0;
    {
        // Scoped so the window is destroyed before background work is awaited, which cancels its
        // copy and drops what is still being read for it.
        auto Form1 = std::make_unique<TForm1>();
        Form1->show();
        rc = app.exec();
    }
    // May end the process here with rc instead of returning.
    EndBackgroundWorkOrExit(rc);
    return rc;
}
