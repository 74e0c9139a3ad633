#pragma once
// The main window: folder tree, thumbnails, status bar and item commands.
#include "blocking_calls.h"
#include "clipboard.h"
#include "listing.h"
#include "ui_Unit1.h"

#include <QHash>
#include <QMainWindow>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

class TForm1 : public QMainWindow, public Ui::TForm1 {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    static bool IsImageFile(const QString &name);
    static const std::array<QString, 6> ImageExts;
    static const QString NoImageFiles;
    // The child a folder shows while it is being read, and the status bar's text meanwhile.
    static const QString Reading;

    // The full path an item stands for; empty for the placeholder.
    static QString Tag(const QTreeWidgetItem *item);

    // A copy is decoding or preparing its picture in the background.
    bool IsCopying() const { return FCopy != nullptr; }

    // Fills Item from the listings read for the current choice; an item
    // whose listing has not come yet shows Reading until it does.
    virtual void FillFolderItem(QTreeWidgetItem *Item, int Depth);

    // How long the UI thread waits for a choice's listings before it goes on
    // without them: while entries keep coming, as from a local disk (20,000
    // pictures list in about 30 ms), up to ListingMostMs; not once a call
    // to the disk has gone ListingStallMs without one, as on a slow share.
    static constexpr int ListingStallMs = 30;
    static constexpr int ListingMostMs = 500;
    // Waits up to timeoutMs for the threads of loads, copies and listings
    // and stops the session cache's idle work; false when something is
    // still running then (stuck in the kernel on a hung share, say).
    static bool EndBackgroundWork(int timeoutMs);

public Q_SLOTS:
    void FormCreate();
    void TreeView1Change();
    void TreeView1DblClick();
    void TrackBar1Tracking();
    void Thumbnails1LoadFile(QObject *Sender, int32_t cnt);
    void Action1Execute();
    void Action2Execute();
    void Action3Execute();

private:
    void BindMenuEntries();
    void SetCopyEntriesEnabled(bool enabled);
    static QTreeWidgetItem *NewItem(const QString &path, const QString &text, bool folder = false);
    static QTreeWidgetItem *NewReadingItem();
    QTreeWidgetItem *Selected() const;

    // One piece of what a choice reads from the disk, on a worker: first
    // what the chosen path is (with its own listing if a folder), then the
    // listing of each of its subfolders, as they come.
    struct TRead {
        QString Path;
        platform::PathKind Kind = platform::PathKind::None;
        platform::FolderListing Listing;
    };
    // The item chosen last and what has been read for it. A new choice
    // replaces it, which drops whatever of the old one is still coming.
    struct TChoice {
        QTreeWidgetItem *Item = nullptr;
        bool Probed = false;      // what the item is has come
        bool ShowsReading = false; // the window said it is being read
        QHash<QString, platform::FolderListing> Listed;
        // Subfolder items still showing Reading, by path.
        QHash<QString, QTreeWidgetItem *> Waiting;
    };
    std::shared_ptr<TChoice> FChoice;
    void DropChoice();
    void ShowReading(QTreeWidgetItem *S);
    void ReadArrived(TRead read);
    void ChosenProbed(const TRead &read);
    static void ReadChoice(const QString &path, platform::GraceWork<TRead> &work);
    // Runs `then` with what `path` is now: at once when the check comes
    // within the grace, else when it comes, if the choice still stands.
    void WithPathKind(const QString &path, std::function<void(platform::PathKind)> then);
    void AddRoots(const QStringList &paths);
    // Lives as long as the window: what is read for it is dropped after.
    std::shared_ptr<char> FAlive = std::make_shared<char>();

    // Hides Label2; a child named "NoticeTimer", so it can be found.
    QTimer FNoticeTimer{this};

    // The copy running in the background, if any: the last one chosen. A
    // copy replaced, or one running when the window goes, is cancelled and
    // its result dropped.
    struct TCopy {
        std::atomic<bool> Cancelled = false;
    };
    std::shared_ptr<TCopy> FCopy;
    void CancelCopy();
    // On the UI thread: the picture, or why there is none.
    void CopyArrived(std::exception_ptr error, platform::ClipboardPicture picture);
};
