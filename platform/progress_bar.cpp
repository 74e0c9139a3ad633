#include "progress_bar.h"

namespace platform {

ProgressBar::ProgressBar(QWidget *parent) : QProgressBar(parent)
{
    setTextVisible(false);
    setRange(0, FMax);
    setValue(0);
}

void ProgressBar::SetMax(int max)
{
    FMax = qMax(0, max);
    const int v = qMin(value(), FMax);
    setRange(0, qMax(1, FMax));
    setValue(v);
}

void ProgressBar::SetValue(int v)
{
    // QProgressBar paints itself at once on every step that moves the bar by
    // a pixel, once per file of a small folder; marked for the next paint
    // instead, the steps of one pass of the event loop share one paint.
    const bool enabled = updatesEnabled();
    if (enabled)
        setUpdatesEnabled(false);
    setValue(qBound(0, v, FMax));
    if (enabled)
        setUpdatesEnabled(true); // marks it for painting
}

} // namespace platform
