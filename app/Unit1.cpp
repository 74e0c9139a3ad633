#include "Unit1.h"

#include "blocking_calls.h"
#include "clipboard.h"
#include "error_display.h"
#include "decoding.h"
#include "listing.h"
#include "native_path.h"
#include "shell.h"
#include "standard_folders.h"
#include "thread_handover.h"
#include "Thumbnails.h"
#include "ThumbnailCache.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QtMath>

namespace {
constexpr int TagRole = Qt::UserRole;
// Set on items that stood for a folder when listed, and on the roots.
constexpr int FolderRole = Qt::UserRole + 1;
constexpr int ReadingRole = Qt::UserRole + 2;
constexpr int NoticeMilliseconds = 3000;
// The window is not on screen yet while the roots are named.
constexpr platform::Grace StartGrace{std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
constexpr platform::Grace ListingGrace{std::chrono::milliseconds(TForm1::ListingStallMs),
                                       std::chrono::milliseconds(TForm1::ListingMostMs)};

void RemoveReadingItems(QTreeWidgetItem *item)
{
    for (int i = item->childCount(); i-- > 0;)
        if (item->child(i)->data(0, ReadingRole).toBool())
            delete item->child(i);
}

// Where copies decode and prepare their picture: room for one replaced copy
// still ending beside the current one.
QThreadPool &CopyThreads()
{
    static QThreadPool &pool = platform::newLastingPool(2);
    return pool;
}

// A copy whose file hangs on a share holds its thread; past a while the
// pool gets another, so that the next copy still runs.
platform::StallWatch &CopyWatch()
{
    static auto *watch = new platform::StallWatch(CopyThreads(), std::chrono::seconds(2), 8);
    return *watch;
}
}

const std::array<QString, 6> TForm1::ImageExts = {
    QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png"),
    QStringLiteral(".bmp"), QStringLiteral(".tif"), QStringLiteral(".tiff"),
};

const QString TForm1::NoImageFiles = QStringLiteral("(no Image files)");
const QString TForm1::Reading = QStringLiteral("読み込み中…");

bool TForm1::IsImageFile(const QString &name)
{
    const QString last = platform::lastComponent(name);
    const qsizetype dot = last.lastIndexOf(u'.');
    if (dot < 0)
        return false;
    // Folded without the locale: a Turkish one lower-cases ".TIF" to ".tıf".
    const QString ext = last.mid(dot).toCaseFolded();
    return std::find(ImageExts.begin(), ImageExts.end(), ext) != ImageExts.end();
}

TForm1::TForm1(QWidget *parent) : QMainWindow(parent)
{
    setupUi(this);
    BindMenuEntries();
    FileExit1->setText(FileExit1->text().replace(QStringLiteral("%s"), QCoreApplication::applicationName()));
    // Every row is one line of text in one font: the tree takes the first
    // row's height for all, instead of measuring each of a folder's hundreds
    // of files whenever it lists them.
    TreeView1->setUniformRowHeights(true);
    connect(TreeView1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { PopupMenu1->popup(TreeView1->viewport()->mapToGlobal(pos)); });
    Thumbnails1->SetOnLoadFile([this](QObject *sender, int32_t cnt) { Thumbnails1LoadFile(sender, cnt); });
    FNoticeTimer.setObjectName(QStringLiteral("NoticeTimer"));
    FNoticeTimer.setSingleShot(true);
    // A coarse timer may fire up to 5% early or late; the notice stays 3 s.
    FNoticeTimer.setTimerType(Qt::PreciseTimer);
    connect(&FNoticeTimer, &QTimer::timeout, Label2, &QWidget::hide);

    // The stored size is the client area below the menu bar. uic sets only
    // the size of a top-level window, so the stored position is asked for
    // here; the window manager may still place it elsewhere.
    resize(1046, 673 + MainMenu1->sizeHint().height());
    move(400, 360);
    for (QLayout *l : {layout(), centralwidget->layout(), Panel2->layout()})
        l->activate();
    FormCreate();
}

TForm1::~TForm1()
{
    // Whatever is still being read for the window is dropped when it comes.
    FChoice.reset();
    FAlive.reset();
    CancelCopy();
}

bool TForm1::EndBackgroundWork(int timeoutMs)
{
    TThumbnailCache::Instance().StopIdleWork();
    return platform::waitForPools({&TThumbnails::LoadThreads(), &CopyThreads(), &platform::fileSystemThreads()},
                                  std::chrono::milliseconds(timeoutMs));
}

void TForm1::CancelCopy()
{
    if (FCopy)
        FCopy->Cancelled = true; // its helper is ended, its result dropped
    FCopy.reset();
}

void TForm1::BindMenuEntries()
{
    // A menu entry takes its text from its action when created, and keeps an
    // enabled state of its own.
    for (QAction *entry : {MenuItem1, MenuItem2, MenuItem5, MenuItem6, MenuItem7, MenuItem8, MenuItem9}) {
        QAction *action = findChild<QAction *>(entry->property("action").toString());
        Q_ASSERT(action);
        connect(action, &QAction::changed, entry, [entry, action] { entry->setText(action->text()); });
        entry->setText(action->text());
        connect(entry, &QAction::triggered, action, &QAction::trigger);
    }
}

void TForm1::FormCreate()
{
    platform::guarded(this, [&] {
        // Naming them reads the user's configuration, which may lie on a
        // share of its own: a hung one leaves the tree empty until it answers.
        const auto named = platform::runWithGrace<QStringList>(
            [](platform::GraceWork<QStringList> &work) { work.put(platform::standardFolders()); }, StartGrace,
            FAlive, [this](QStringList paths) { platform::guarded(this, [&] { AddRoots(paths); }); });
        if (!named.pieces.empty())
            AddRoots(named.pieces.front());
        Thumbnails1->SetMinHeight(float(FramedVertScrollBox1->height()));
    });
}

void TForm1::AddRoots(const QStringList &paths)
{
    for (const QString &path : paths)
        TreeView1->addTopLevelItem(NewItem(path, platform::displayText(path), true));
}

QString TForm1::Tag(const QTreeWidgetItem *item) { return item->data(0, TagRole).toString(); }

QTreeWidgetItem *TForm1::NewItem(const QString &path, const QString &text, bool folder)
{
    auto *item = new QTreeWidgetItem(QStringList{text});
    item->setData(0, TagRole, path);
    if (folder)
        item->setData(0, FolderRole, true);
    return item;
}

QTreeWidgetItem *TForm1::NewReadingItem()
{
    // Disabled: neither the mouse nor the keys choose it.
    QTreeWidgetItem *item = NewItem(QString(), Reading);
    item->setData(0, ReadingRole, true);
    item->setFlags(Qt::NoItemFlags);
    return item;
}

QTreeWidgetItem *TForm1::Selected() const
{
    const QList<QTreeWidgetItem *> selected = TreeView1->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

void TForm1::SetCopyEntriesEnabled(bool enabled)
{
    MenuItem6->setEnabled(enabled);
    PopupMenu1->actions().at(1)->setEnabled(enabled);
}

void TForm1::FillFolderItem(QTreeWidgetItem *Item, int Depth)
{
    // The placeholder is known by its empty tag, so a real folder that happens
    // to be called "(no Image files)" fills like any other.
    if (Depth == 0 || Tag(Item).isEmpty() || !FChoice)
        return;
    const auto read = FChoice->Listed.constFind(Tag(Item));
    if (read == FChoice->Listed.cend()) {
        Item->addChild(NewReadingItem());
        FChoice->Waiting.insert(Tag(Item), Item);
        return;
    }
    // A folder that cannot be listed, or vanished since its parent was listed,
    // lists as empty and so gets the placeholder.
    const platform::FolderListing &listing = *read;
    QList<QTreeWidgetItem *> children;
    children.reserve(qsizetype(listing.folders.size() + listing.files.size()));
    for (const QString &folder : listing.folders) {
        QTreeWidgetItem *child = NewItem(folder, platform::displayText(platform::lastComponent(folder)), true);
        FillFolderItem(child, Depth - 1);
        children.append(child);
    }
    for (const QString &file : listing.files) {
        const QString name = platform::displayText(platform::lastComponent(file));
        if (!IsImageFile(name))
            continue;
        children.append(NewItem(file, name));
        if (Depth == 2)
            Thumbnails1->Files().append(file);
    }
    if (children.isEmpty() && Item->childCount() == 0)
        children.append(NewItem(QString(), NoImageFiles));
    Item->addChildren(children);
}

void TForm1::ReadChoice(const QString &path, platform::GraceWork<TRead> &work)
{
    TRead chosen{path, platform::pathKind(path), {}};
    if (chosen.Kind == platform::PathKind::Folder)
        chosen.Listing = platform::listFolderForView(path);
    const std::vector<QString> subfolders = chosen.Listing.folders;
    work.put(std::move(chosen));
    // Each subfolder's listing is put as it comes, in no fixed order.
    work.forEach(subfolders.size(), 3, [subfolders, work](size_t i) {
        work.put({subfolders[i], platform::PathKind::Folder, platform::listFolderForView(subfolders[i])});
    });
}

void TForm1::TreeView1Change()
{
    platform::guarded(this, [&] {
        DropChoice();
        // Unknown until the check below comes.
        SetCopyEntriesEnabled(false);
        QTreeWidgetItem *S = Selected();
        if (!S)
            return;
        auto choice = std::make_shared<TChoice>();
        choice->Item = S;
        FChoice = choice;
        const QString path = Tag(S);
        auto read = platform::runWithGrace<TRead>(
            [path](platform::GraceWork<TRead> &work) { ReadChoice(path, work); },
            ListingGrace, choice,
            [this](TRead late) { platform::guarded(this, [&] { ReadArrived(std::move(late)); }); });
        if (read.pieces.empty()) {
            if (S->data(0, FolderRole).toBool())
                ShowReading(S);
            return;
        }
        // What came in time fills the tree in one step, as if read here.
        for (size_t i = 1; i < read.pieces.size(); ++i)
            choice->Listed.insert(read.pieces[i].Path, std::move(read.pieces[i].Listing));
        ChosenProbed(read.pieces.front());
    });
}

void TForm1::ShowReading(QTreeWidgetItem *S)
{
    // The old folder's thumbnails leave the screen at once.
    S->addChild(NewReadingItem());
    S->setExpanded(true);
    FChoice->ShowsReading = true;
    Thumbnails1->Files().clear();
    Thumbnails1->Execute();
    Thumbnails1->update();
    Label1->setText(Reading);
    ProgressBar1->SetValue(0);
    ProgressBar1->SetMax(0);
    FramedVertScrollBox1->RealignAndScrollToTop();
}

void TForm1::DropChoice()
{
    const std::shared_ptr<TChoice> old = std::exchange(FChoice, nullptr);
    if (!old)
        return;
    // Nothing else removes the items of the current choice's branch, so
    // these are all still there.
    if (!old->Probed)
        RemoveReadingItems(old->Item);
    for (QTreeWidgetItem *item : std::as_const(old->Waiting))
        RemoveReadingItems(item);
    if (old->ShowsReading && !old->Probed)
        Label1->setText(QStringLiteral(" 0 files"));
}

void TForm1::ReadArrived(TRead read)
{
    if (!FChoice->Probed) {
        ChosenProbed(read);
        return;
    }
    QTreeWidgetItem *item = FChoice->Waiting.take(read.Path);
    FChoice->Listed.insert(read.Path, std::move(read.Listing));
    if (!item)
        return;
    RemoveReadingItems(item);
    FillFolderItem(item, 1);
}

void TForm1::ChosenProbed(const TRead &read)
{
    QTreeWidgetItem *S = FChoice->Item;
    FChoice->Probed = true;
    SetCopyEntriesEnabled(IsImageFile(S->text(0)) && read.Kind == platform::PathKind::File);
    if (read.Kind != platform::PathKind::Folder) {
        RemoveReadingItems(S);
        if (FChoice->ShowsReading)
            Label1->setText(QStringLiteral(" 0 files"));
        return;
    }
    FChoice->Listed.insert(read.Path, read.Listing);
    qDeleteAll(S->takeChildren());
    Thumbnails1->Files().clear();
    FillFolderItem(S, 2);
    Thumbnails1->Execute();
    // Empty until the new entries come, rather than the old folder's.
    Thumbnails1->update();
    S->setExpanded(true);
    const qsizetype n = Thumbnails1->Files().size();
    Label1->setText(QStringLiteral(" %1 files").arg(n));
    ProgressBar1->SetValue(0);
    ProgressBar1->SetMax(int(n));
    FramedVertScrollBox1->RealignAndScrollToTop();
}

void TForm1::WithPathKind(const QString &path, std::function<void(platform::PathKind)> then)
{
    auto check = platform::runWithGrace<platform::PathKind>(
        [path](platform::GraceWork<platform::PathKind> &work) { work.put(platform::pathKind(path)); },
        ListingGrace, FChoice,
        [this, then](platform::PathKind kind) { platform::guarded(this, [&] { then(kind); }); });
    if (!check.pieces.empty())
        then(check.pieces.front());
}

void TForm1::TreeView1DblClick()
{
    platform::guarded(this, [&] {
        QTreeWidgetItem *S = Selected();
        if (!S || !IsImageFile(S->text(0)))
            return;
        WithPathKind(Tag(S), [this, S](platform::PathKind kind) {
            if (kind != platform::PathKind::File)
                return;
            if (QTreeWidgetItem *parentItem = S->parent())
                TreeView1->setCurrentItem(parentItem);
            else
                TreeView1->clearSelection();
        });
    });
}

void TForm1::TrackBar1Tracking()
{
    platform::guarded(this, [&] {
        const int step = qCeil(double(TrackBar1->value()));
        Thumbnails1->SetThumbnailSize(step * 50 + 100);
    });
}

void TForm1::Thumbnails1LoadFile(QObject *, int32_t cnt)
{
    platform::guarded(this, [&] { ProgressBar1->SetValue(cnt == ProgressBar1->Max() ? 0 : cnt); });
}

void TForm1::Action1Execute()
{
    platform::guarded(this, [&] {
        TreeView1->collapseAll();
        TreeView1->clearSelection();
    });
}

void TForm1::Action2Execute()
{
    platform::guarded(this, [&] {
        QTreeWidgetItem *S = Selected();
        if (!S)
            return;
        const QString path = Tag(S);
        if (!IsImageFile(path))
            return;
        if (!platform::clipboardAvailable()) {
            platform::showMessage(this, QCoreApplication::applicationName(), QStringLiteral("OSが未サポートです"));
            PopupMenu1->actions().at(1)->setEnabled(false);
            return;
        }
        // The window goes on while the picture decodes in its helper; the
        // last copy chosen is the one that reaches the clipboard.
        CancelCopy();
        auto copy = std::make_shared<TCopy>();
        FCopy = copy;
        platform::startOnPool(CopyThreads(), [copy, path, form = this] {
            platform::ClipboardPicture picture;
            std::exception_ptr error;
            try {
                const decoding::CancelScope scope(copy->Cancelled);
                QImage whole;
                {
                    const platform::StallWatch::Scope stall(CopyWatch());
                    whole = decoding::decodeWhole(path);
                }
                if (!copy->Cancelled)
                    picture = platform::prepareForClipboard(std::move(whole));
            } catch (...) {
                error = std::current_exception();
            }
            // The form is there as long as the copy is not cancelled: its
            // destructor cancels it, on the UI thread, where this runs.
            platform::postToUi([copy, form, error, picture = std::move(picture)]() mutable {
                if (!copy->Cancelled && form->FCopy == copy)
                    form->CopyArrived(error, std::move(picture));
            });
        });
    });
}

void TForm1::CopyArrived(std::exception_ptr error, platform::ClipboardPicture picture)
{
    FCopy.reset();
    platform::guarded(this, [&] {
        if (error)
            std::rethrow_exception(error); // the clipboard stays as it was, no notice
        platform::putOnClipboard(std::move(picture));
        // Auto-size: the stored width cuts the text off in most CJK fonts.
        Label2->resize(qMax(Label2->width(), Label2->sizeHint().width()), Label2->height());
        // A later copy restarts the notice, so it stays 3 s after the last one.
        Label2->show();
        FNoticeTimer.start(NoticeMilliseconds);
    });
}

void TForm1::Action3Execute()
{
    platform::guarded(this, [&] {
        QTreeWidgetItem *S = Selected();
        if (!S)
            return;
        const QString path = Tag(S);
        WithPathKind(path, [path](platform::PathKind kind) {
            if (kind == platform::PathKind::File)
                platform::openInDefaultApp(path);
        });
    });
}
