#pragma once
// What the view swallows by design (a file that gave no thumbnail, a load
// cut short), for whoever asks: QT_LOGGING_RULES="fotra.thumbnails.info=true".
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcThumbnails)
