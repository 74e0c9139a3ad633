#pragma once
// The view's bitmaps, in list order, each with its logical size beside it:
// the layout pass reads the sizes as one compact array instead of touching
// every image. A size is read when its bitmap is appended and goes with it,
// so it always describes the bitmap at its index, never an earlier one.
#include <QImage>

#include <cstddef>
#include <memory>
#include <vector>

// The logical size of one entry's bitmap, in whole units; an entry without
// bitmap has none.
struct TBitmapSize {
    float Width = 0, Height = 0;
    bool Present = false;
};

class TBitmapList {
public:
    // A null bitmap stands for a file that gave no thumbnail.
    void push_back(std::unique_ptr<QImage> bmp);
    void clear();
    size_t size() const { return FBitmaps.size(); }
    bool empty() const { return FBitmaps.empty(); }
    // Null for an entry without bitmap. Bitmaps are not changed once appended.
    const QImage *at(size_t i) const { return FBitmaps.at(i).get(); }
    const QImage *operator[](size_t i) const { return FBitmaps[i].get(); }
    const std::vector<TBitmapSize> &Sizes() const { return FSizes; }

private:
    std::vector<std::unique_ptr<QImage>> FBitmaps;
    std::vector<TBitmapSize> FSizes;
};
