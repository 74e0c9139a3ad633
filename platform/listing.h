#pragma once
// Directory listing and existence tests on std::filesystem: hidden entries
// included, and names that are not valid UTF-8 kept intact (QDir skips
// them). Entries come in the order file managers show them, not readdir's,
// which is a hash order on most file systems and would shuffle a camera's
// pictures.
#include <QString>
#include <functional>
#include <vector>

namespace platform {

struct FolderListing {
    std::vector<QString> folders; // full paths of the subfolders (links followed)
    std::vector<QString> files;   // full paths of every other entry
};

// One level of `folder`, each list in natural name order: by the user's
// collation, case-insensitive, numbers by value (IMG_2 before IMG_10), and
// names equal so far by their bytes. A folder that cannot be listed, or is
// not a folder (any more), lists as empty.
FolderListing listFolder(const QString &folder);

// What the window lists folders with: listFolder, unless a test has put
// another lister in its place (one that waits, or changes the disk first).
// Any thread.
FolderListing listFolderForView(const QString &folder);
using FolderLister = std::function<FolderListing(const QString &folder)>;
// An empty lister restores listFolder. Returns the previous one.
FolderLister setFolderLister(FolderLister lister);

// Links are followed; all are false for the empty path.
enum class PathKind { None, File, Folder };
PathKind pathKind(const QString &path);
bool isDirectory(const QString &path);
bool exists(const QString &path);
// Exists and is not a folder.
bool isFile(const QString &path);

} // namespace platform
