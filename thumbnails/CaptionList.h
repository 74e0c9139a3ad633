#pragma once
// The view's captions, in list order: each entry keeps its text and the
// place the last paint gave it, and holds a label only while it is near the
// visible part or someone asked for it. A label under the window's style
// sheet costs about 12 KB and every one of them adds to what Qt walks when
// the view's children change, so a folder of 50,000 pictures cannot keep one
// per entry; a label leaving the view is parked out of sight and given the
// next entry that comes near. Everything here runs on the UI thread.
#include <QRect>
#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

class QWidget;
class TCaptionLabel;

class TCaptionList {
public:
    // Labels are made as children of `parent`.
    explicit TCaptionList(QWidget *parent);
    ~TCaptionList();
    TCaptionList(const TCaptionList &) = delete;
    TCaptionList &operator=(const TCaptionList &) = delete;

    // An empty text stands for an entry without caption.
    void push_back(QString text);
    // Drops every entry. Its labels are parked out of sight as spares for
    // the next list: its first paints would otherwise build and style a new
    // label for every caption they show.
    void clear();
    // Drops every entry and frees every label.
    void clearAll();
    size_t size() const { return FEntries.size(); }
    bool empty() const { return FEntries.empty(); }
    bool Has(size_t i) const { return !FEntries.at(i).Text.isEmpty(); }
    const QString &Text(size_t i) const { return FEntries.at(i).Text; }

    // The label of entry i, null for an entry without caption. One not held
    // is made there and then, hidden unless the entry is near the view, at
    // the entry's place; it stays the entry's until the entry leaves the
    // part near the view or the list is emptied.
    TCaptionLabel *Label(size_t i) const;
    // The label entry i holds now, without making one.
    TCaptionLabel *HeldLabel(size_t i) const { return FEntries.at(i).Label.get(); }

    // Where entry i goes: its label's geometry, now and whenever one is made.
    void Place(size_t i, const QRect &place);

    // Entries [begin, end) are near the view: those for which `shown` holds
    // get a shown label and the others' labels are hidden; labels outside
    // the range are parked left of the parent, out of sight, for reuse.
    template <class Shown>
    void ShowNear(size_t begin, size_t end, Shown shown);

    // New labels go right under `top`, a child of the parent that stays
    // above them all.
    void KeepUnder(QWidget *top) { FTop = top; }

    // Labels held by entries, and spare ones kept for reuse (each hidden or
    // out of sight).
    size_t HeldCount() const { return FHeld.size(); }
    size_t SpareCount() const { return FSpare.size(); }

private:
    struct TEntry {
        QString Text;
        QRect Place; // null until a paint placed it
        mutable std::unique_ptr<TCaptionLabel> Label;
    };
    // The label of entry i, made or taken from the spares, shown or hidden.
    TCaptionLabel *Take(size_t i, bool shown) const;
    void ReleaseOutside(size_t begin, size_t end);
    void Park(std::unique_ptr<TCaptionLabel> label) const;
    void Show(size_t i, bool shown);
    void TrimSpares();

    QWidget *FParent;
    std::vector<TEntry> FEntries;
    // Entries holding a label, in no order.
    mutable std::vector<size_t> FHeld;
    mutable std::vector<std::unique_ptr<TCaptionLabel>> FSpare;
    // Labels held near the view when a list was last emptied, which the
    // first screens of a list as long will want again, until one holds as
    // many; no more than kMaxRefill.
    size_t FRefill = 0;
    static constexpr size_t kMaxRefill = 2048;
    QWidget *FTop = nullptr;
};

template <class Shown>
void TCaptionList::ShowNear(size_t begin, size_t end, Shown shown)
{
    ReleaseOutside(begin, end);
    for (size_t i = begin; i < end && i < FEntries.size(); ++i)
        if (Has(i))
            Show(i, shown(i));
    TrimSpares();
}
