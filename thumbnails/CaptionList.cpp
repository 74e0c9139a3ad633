#include "CaptionList.h"

#include "CaptionLabel.h"

#include <QWidget>

#include <algorithm>

TCaptionList::TCaptionList(QWidget *parent) : FParent(parent) {}

TCaptionList::~TCaptionList() = default;

void TCaptionList::push_back(QString text)
{
    FEntries.push_back({std::move(text), QRect(), nullptr});
}

void TCaptionList::clear()
{
    // The next list's entries come a few at a time, each paint trimming the
    // spares: as many as were held near the view are kept for them, or for
    // a later list when this one is too short to take them all.
    FRefill = qMin(qMax(FHeld.size(), FRefill), kMaxRefill);
    for (size_t i : FHeld)
        Park(std::move(FEntries[i].Label));
    FHeld.clear();
    FEntries.clear();
    TrimSpares();
}

void TCaptionList::clearAll()
{
    FEntries.clear();
    FHeld.clear();
    FSpare.clear();
    FRefill = 0;
}

void TCaptionList::Park(std::unique_ptr<TCaptionLabel> label) const
{
    // Parked left of the view rather than hidden: showing a widget again
    // asks the window system where the pointer is, one round trip per
    // label under X11, which a jump across the folder paid a hundred times.
    if (!label->isHidden())
        label->move(-label->width(), label->y());
    FSpare.push_back(std::move(label));
}

TCaptionLabel *TCaptionList::Label(size_t i) const { return Take(i, false); }

TCaptionLabel *TCaptionList::Take(size_t i, bool shown) const
{
    const TEntry &e = FEntries.at(i);
    if (e.Text.isEmpty())
        return nullptr;
    if (e.Label)
        return e.Label.get();
    if (FSpare.empty()) {
        e.Label = std::make_unique<TCaptionLabel>(e.Text, FParent);
        // Stacked while not yet shown, which repaints nothing; raising
        // the top child afterwards would repaint all it covers.
        if (FTop)
            e.Label->stackUnder(FTop);
    } else {
        e.Label = std::move(FSpare.back());
        FSpare.pop_back();
        e.Label->setText(e.Text);
    }
    // Hidden on purpose when not wanted: a child not hidden explicitly would
    // come up with its parent, wherever the view is scrolled.
    if (!shown)
        e.Label->hide();
    const QRect place = e.Place.isNull() ? QRect(0, 0, TCaptionLabel::DefaultWidth, TCaptionLabel::DefaultHeight)
                                         : e.Place;
    e.Label->setGeometry(place);
    if (shown && e.Label->isHidden())
        e.Label->show();
    FHeld.push_back(i);
    return e.Label.get();
}

void TCaptionList::Place(size_t i, const QRect &place)
{
    TEntry &e = FEntries.at(i);
    e.Place = place;
    if (e.Label && e.Label->geometry() != place)
        e.Label->setGeometry(place);
}

void TCaptionList::ReleaseOutside(size_t begin, size_t end)
{
    std::vector<size_t> kept;
    kept.reserve(FHeld.size());
    for (size_t i : FHeld) {
        if (i >= begin && i < end) {
            kept.push_back(i);
            continue;
        }
        Park(std::move(FEntries[i].Label));
    }
    FHeld = std::move(kept);
}

void TCaptionList::TrimSpares()
{
    // A few spares for the next scroll step, or what a list filling up
    // after clear() still needs; more (after someone asked for every
    // caption) are freed.
    const size_t refill = FRefill > FHeld.size() ? FRefill - FHeld.size() : 0;
    if (refill == 0)
        FRefill = 0;
    const size_t keep = std::max({size_t(64), FHeld.size() / 4, refill});
    if (FSpare.size() > keep)
        FSpare.resize(keep);
}

void TCaptionList::Show(size_t i, bool shown)
{
    TCaptionLabel *label = shown ? Take(i, true) : HeldLabel(i);
    if (label && label->isHidden() == shown)
        label->setVisible(shown);
}
