#include "listing.h"

#include "blocking_calls.h"
#include "native_path.h"

#include <QCollator>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace platform {
namespace {

// The names of one folder in readdir's order, each with its sort key: a
// collator's comparison of two strings costs far more than comparing two
// keys, and a sort compares each name some 16 times.
struct Names {
    std::vector<std::string> bytes; // as the file system has them
    std::vector<QCollatorSortKey> keys;
};

// The full paths, in natural name order. They are made once sorted, so
// that they lie in memory in the order the tree keeps and frees them.
std::vector<QString> sortedPaths(const QString &folder, const Names &names)
{
    std::vector<quint32> order(names.bytes.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = quint32(i);
    std::sort(order.begin(), order.end(), [&](quint32 a, quint32 b) {
        const int c = names.keys[a].compare(names.keys[b]);
        return c != 0 ? c < 0 : names.bytes[a] < names.bytes[b];
    });
    std::vector<QString> out;
    out.reserve(order.size());
    for (const quint32 i : order) {
        out.push_back(joinPath(folder, pathFromNative(names.bytes[i])));
        noteProgress();
    }
    return out;
}

// Kept for the next listing: opening a collator costs more than listing a
// small folder, and the tree lists every subfolder of a selected one.
const QCollator &nameCollator()
{
    thread_local QLocale forLocale(QLocale::C);
    thread_local std::optional<QCollator> collator;
    const QLocale locale;
    if (!collator || locale != forLocale) {
        // The C locale's collator compares code points and has no numeric mode.
        collator.emplace(locale.language() == QLocale::C ? QLocale(QLocale::English) : locale);
        collator->setNumericMode(true);
        collator->setCaseSensitivity(Qt::CaseInsensitive);
        forLocale = locale;
    }
    return *collator;
}

} // namespace

FolderListing listFolder(const QString &folder)
{
    FolderListing out;
    if (folder.isEmpty())
        return out;
    std::error_code ec;
    fs::directory_iterator it;
    {
        const InCall call;
        it = fs::directory_iterator(fsPath(folder), ec);
    }
    if (ec)
        return out;
    const QCollator &collator = nameCollator();
    Names folders, files;
    for (const fs::directory_iterator end; it != end;) {
        const fs::directory_entry &entry = *it;
        std::error_code statEc;
        bool isFolder = false;
        {
            const InCall call; // a stat where readdir does not tell
            isFolder = entry.is_directory(statEc);
        }
        Names &names = isFolder ? folders : files;
        names.bytes.push_back(entry.path().filename().native());
        // A name that is not UTF-8 sorts by the text it is shown as.
        names.keys.push_back(collator.sortKey(displayText(pathFromNative(names.bytes.back()))));
        noteProgress();
        const InCall call;
        it.increment(ec);
        if (ec)
            break;
    }
    out.folders = sortedPaths(folder, folders);
    out.files = sortedPaths(folder, files);
    return out;
}

namespace {
std::mutex gListerMutex;
FolderLister gLister;
} // namespace

FolderListing listFolderForView(const QString &folder)
{
    FolderLister lister;
    {
        std::lock_guard lock(gListerMutex);
        lister = gLister;
    }
    if (!lister)
        return listFolder(folder);
    const InCall call; // all of it, as far as anyone can tell
    return lister(folder);
}

FolderLister setFolderLister(FolderLister lister)
{
    std::lock_guard lock(gListerMutex);
    return std::exchange(gLister, std::move(lister));
}

PathKind pathKind(const QString &path)
{
    std::error_code ec;
    const InCall call;
    const fs::file_status st = path.isEmpty() ? fs::file_status() : fs::status(fsPath(path), ec);
    if (!fs::exists(st))
        return PathKind::None;
    return fs::is_directory(st) ? PathKind::Folder : PathKind::File;
}

bool isDirectory(const QString &path) { return pathKind(path) == PathKind::Folder; }

bool exists(const QString &path)
{
    std::error_code ec;
    return !path.isEmpty() && fs::exists(fsPath(path), ec);
}

bool isFile(const QString &path) { return pathKind(path) == PathKind::File; }

} // namespace platform
