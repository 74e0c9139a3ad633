#pragma once
// The main window: folder tree, thumbnails, status bar and item commands.
#include "clipboard.h"
#include "ui_Unit1.h"

#include <QMainWindow>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

class TForm1 : public QMainWindow, public Ui::TForm1 {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    static bool IsImageFile(const QString &name);
    static const std::array<QString, 6> ImageExts;
    static const QString NoImageFiles;

    // The full path an item stands for; empty for the placeholder.
    static QString Tag(const QTreeWidgetItem *item);

    // A copy is decoding or preparing its picture in the background.
    bool IsCopying() const { return FCopy != nullptr; }

    // Virtual so a test can change the disk between two listings.
    virtual void FillFolderItem(QTreeWidgetItem *Item, int Depth);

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
    static QTreeWidgetItem *NewItem(const QString &path, const QString &text);
    // A picture item: its text passes the image-file test and its tag names a file.
    static bool IsPictureItem(const QTreeWidgetItem *item);
    QTreeWidgetItem *Selected() const;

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
