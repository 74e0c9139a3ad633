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

// The icon of the program and its window.
QIcon ApplicationIcon();
