#pragma once
// Generated input for the benchmark: photo-like pictures (gradients, shapes
// and sensor-like noise, so that JPEG files have the size real photos have),
// tiny files for the listing, kept in a work folder and reused while the
// parameters stay the same.
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

namespace bench {

// Progressive scan scripts of other encoders, written with libjpeg itself.
enum class ScanScript {
    None,
    Simple,          // libjpeg's own: DC of all components at half precision first
    DcReversed,      // one DC scan per component, the last component first
    DcApproximation, // DC at half precision, its last bit after the AC scans
};

struct PictureSet {
    QString folder;
    int count = 0;
    int width = 0;
    int height = 0;
    const char *format = "jpeg"; // "jpeg" or "png"
    bool progressive = false;    // through Qt's writer, libjpeg's own script
    int quality = 90;
    // With a script the JPEGs are written with libjpeg directly: every
    // progressiveEvery-th one progressive with that script, the rest baseline.
    ScanScript scanScript = ScanScript::None;
    int progressiveEvery = 1;
    // Sensor noise as it is left in a photo this many times larger scaled
    // down to this size (averaging k x k pixels divides it by k); 1: full.
    int noiseScaledDown = 1;
    // PNG only: Adam7-interlaced; screenshot-like (windows, text, flat
    // colour) rather than photo-like; sizes to cycle through instead of
    // width x height.
    bool interlaced = false;
    bool screenshot = false;
    // Fine texture at every scale, as foliage, gravel or a crowd seen from
    // afar: octaves of value noise, each half the size and 0.85 times the
    // contrast of the last, down to single pixels.
    bool fractal = false;
    QList<QSize> sizes = {};
};

// Makes sure `set.folder` holds `set.count` pictures named p00000.jpg...
// (or .png) made for these parameters; makes what is missing on every core.
// Returns the paths in name order.
QStringList ensurePictures(const PictureSet &set);

// A folder of `count` JPEGs of mixed cost, m00000.jpg...: 0.3 to 24
// megapixels, about one in four progressive, drawn with a fixed seed so that
// slow files sit among fast ones. Returns the paths in name order.
QStringList ensureMixedPictures(const QString &folder, int count);

// A folder of `files` tiny pictures and `subfolders` subfolders of
// `perSubfolder` tiny pictures each.
void ensureListingTree(const QString &folder, int files, int subfolders, int perSubfolder);

// Reads every file once, so that the timed runs find them in the page cache.
qint64 warmPageCache(const QStringList &files);

} // namespace bench
