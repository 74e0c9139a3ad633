#pragma once
class QApplication;
class QIcon;

// What the program entry sets on the application before the window is made:
// its name (the title the quit action shows), its icon and the window's style.
// The program goes without Qt's image plugins; tests, the benchmark and the
// screenshot tool, which make pictures of every format in their own process,
// keep them.
enum class ImagePlugins { LeftOut, Kept };
void InitApplication(QApplication &app, ImagePlugins plugins = ImagePlugins::LeftOut);

// Once the window is gone: background work gets a moment to end. Work
// still running then is stuck in the kernel (a hung share): the process
// ends here with `rc`, destroying nothing that work might touch should it
// come back. Returns when everything has ended.
void EndBackgroundWorkOrExit(int rc);

// The icon of the program and its window.
QIcon ApplicationIcon();
