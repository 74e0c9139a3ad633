#include "BitmapList.h"

#include <QtMath>

void TBitmapList::push_back(std::unique_ptr<QImage> bmp)
{
    TBitmapSize size;
    if (bmp) {
        // Whole units; the epsilon absorbs the rounding of pixels / ratio.
        const QSizeF logical = bmp->deviceIndependentSize();
        size = {float(qFloor(logical.width() + 1e-6)), float(qFloor(logical.height() + 1e-6)), true};
    }
    FSizes.push_back(size);
    try {
        FBitmaps.push_back(std::move(bmp));
    } catch (...) {
        FSizes.pop_back(); // both lists keep one length
        throw;
    }
}

void TBitmapList::clear()
{
    FBitmaps.clear();
    FSizes.clear();
}
