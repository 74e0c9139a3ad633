#include "Logging.h"

// Warnings and worse only, unless the rules ask for more.
Q_LOGGING_CATEGORY(lcThumbnails, "fotra.thumbnails", QtWarningMsg)
