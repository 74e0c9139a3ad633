// The thin layer under the window and the view: paths kept as bytes, the
// directory listing, and thumbnail decoding with its size rule.
#include "TestSupport.h"
#include "decoding.h"
#include "file_identity.h"
#include "listing.h"
#include "native_path.h"

#include <QFile>
#include <QImageReader>
#include <QDir>
#include <QScopeGuard>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using namespace Qt::StringLiterals;

namespace {

using testing::encodedPicture;
using testing::writeNative;

// Copies the bytes with an explicit length, so every byte reaches the std::string, including any
// NUL, and none is read as text.
std::string bytes(const QByteArray &b) { return std::string(b.constData(), size_t(b.size())); }

// The names readdir gives, without "." and "..".
std::vector<std::string> readdirNames(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *d = ::opendir(folder.c_str());
    if (!d)
        return names;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        // The listing under test must never hold these two entries, so the reference set leaves
        // them out as well.
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// A baseline TIFF, little-endian, uncompressed RGB, one page per image.
QByteArray multiPageTiff(const QList<QImage> &pages)
{
    // The eight-byte header marks the file as little-endian, and its last four bytes, at offset 4,
    // start at zero; patch32 later fills them with the offset of the first IFD.
    QByteArray out("II*\0\0\0\0\0", 8);
    // Both writers append the least significant byte first, matching the "II" byte order of the
    // header.
    auto put16 = [&](QByteArray &b, quint16 v) { b.append(char(v & 0xFF)).append(char(v >> 8)); };
    auto put32 = [&](QByteArray &b, quint32 v) {
        for (int i = 0; i < 4; ++i)
            b.append(char((v >> (8 * i)) & 0xFF));
    };
    // Overwrites four bytes already in `out` rather than appending, so a link can be filled in
    // once its target's offset is known.
    auto patch32 = [&](qsizetype at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    // After each page this moves to that page's trailing next-IFD field, so the next page's IFD
    // gets chained from there.
    qsizetype nextLink = 4; // where the offset of the next IFD goes
    for (const QImage &page : pages) {
        // RGB888 gives exactly three bytes per pixel, so each strip row below is width * 3 bytes,
        // and any padding at the end of a scanline is left out.
        const QImage rgb = page.convertToFormat(QImage::Format_RGB888);
        // Each page's pixels go first, then its bits-per-sample values, then its IFD. For a
        // 200x100 first page, the strip starts at 8 and holds 60000 bytes.
        const quint32 stripAt = quint32(out.size());
        for (int y = 0; y < rgb.height(); ++y)
            out.append(reinterpret_cast<const char *>(rgb.constScanLine(y)), rgb.width() * 3);
        const quint32 stripBytes = quint32(out.size()) - stripAt;
        // Pads to an even offset, so the bits-per-sample array and the IFD that follow start on
        // word boundaries. In the 200x100 trace the end is 60008, already even.
        if (out.size() % 2)
            out.append('\0');
        // The three 16-bit values do not fit the four-byte value field of an entry, so they are
        // written here and the entry with count 3 points to bitsAt (60008 in the trace).
        const quint32 bitsAt = quint32(out.size());
        put16(out, 8), put16(out, 8), put16(out, 8);
        // In the 200x100 trace the IFD starts at 60014: bitsAt plus the three 16-bit values.
        const quint32 ifdAt = quint32(out.size());
        // Writes this IFD's offset into the header, for the first page, or into the previous
        // page's next-IFD field, for later pages.
        patch32(nextLink, ifdAt);
        struct Tag { quint16 tag, type; quint32 count, value; };
        // The entries are in ascending tag order. The strip holds every row of the page (the
        // rows-per-strip value is the height), and its offset and byte count come from stripAt and
        // stripBytes.
        const Tag tags[] = {
            {256, 4, 1, quint32(rgb.width())}, {257, 4, 1, quint32(rgb.height())}, {258, 3, 3, bitsAt},
            {259, 3, 1, 1}, {262, 3, 1, 2}, {273, 4, 1, stripAt}, {277, 3, 1, 3},
            {278, 4, 1, quint32(rgb.height())}, {279, 4, 1, stripBytes}, {284, 3, 1, 1},
        };
        // An IFD starts with its entry count as a 16-bit value.
        put16(out, quint16(std::size(tags)));
        for (const Tag &t : tags) {
            put16(out, t.tag), put16(out, t.type), put32(out, t.count);
            // A single type-3 value is 16 bits wide, so it fills the first two bytes of the value
            // field and a zero pads the other two. Every other entry stores its four-byte value or
            // offset directly.
            if (t.type == 3 && t.count == 1)
                put16(out, quint16(t.value)), put16(out, 0);
            else
                put32(out, t.value);
        }
        // Records where this page's next-IFD offset sits before writing it as zero; a zero left
        // there ends the chain after the last page.
        nextLink = out.size();
        put32(out, 0);
    }
    return out;
}

// A temporary folder that may hold names that are not UTF-8.
struct ByteTempDir {
    QTemporaryDir dir;
    // The destructor's body runs before the member QTemporaryDir is destroyed, so removeTree
    // clears the folder first, whatever bytes its entries' names hold.
    ~ByteTempDir() { testing::removeTree(dir.path()); }
};

} // namespace

class TestPlatform : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void nativePathRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("native");
        // A null `expected` skips the text comparison and checks only the round trip and the
        // escape count.
        QTest::addColumn<QString>("expected"); // the QString it becomes; null: only escapes where bytes are bad
        QTest::addColumn<int>("escapes");
        QTest::newRow("ascii") << QByteArray("/home/u/Pictures/a b.jpg") << u"/home/u/Pictures/a b.jpg"_s << 0;
        QTest::newRow("japanese") << u"/写真/夏の海.png"_s.toUtf8() << u"/写真/夏の海.png"_s << 0;
        QTest::newRow("emoji") << u"/x/🐱😀.jpg"_s.toUtf8() << u"/x/🐱😀.jpg"_s << 0;
        // Each row's escape count is the number of bytes that cannot be read as UTF-8. Here the
        // single byte E9 is followed by '.', not a continuation byte, so it gives one escape.
        QTest::newRow("latin1") << QByteArray("/x/caf\xE9.jpg") << QString() << 1;
        QTest::newRow("shift-jis") << QByteArray("/x/\x8E\xCA\x90\x5E.jpg") << QString() << 1; // CA 90 is valid UTF-8
        QTest::newRow("lone continuation") << QByteArray("/x/\x80\xBF\x80") << QString() << 3;
        // An overlong encoding counts as invalid as a whole, so both of its bytes are kept one by
        // one: two escapes.
        QTest::newRow("overlong slash") << QByteArray("/x/\xC0\xAF") << QString() << 2;
        QTest::newRow("overlong nul") << QByteArray("/x/\xE0\x80\x80") << QString() << 3;
        QTest::newRow("escaped surrogate") << QByteArray("/x/\xED\xB2\x80") << QString() << 3;
        QTest::newRow("beyond unicode") << QByteArray("/x/\xF4\x90\x80\x80") << QString() << 4;
        QTest::newRow("cut sequence") << QByteArray("/x/\xE6\x97") << QString() << 2;
        // All 128 bytes from 0x80 to 0xFF in a row form no valid sequence, so each one becomes its
        // own escape.
        QTest::newRow("all high bytes") << [] {
            QByteArray b("/");
            for (int c = 0x80; c <= 0xFF; ++c)
                b.append(char(c));
            return b;
        }() << QString() << 128;
    }
    void nativePathRoundTrip()
    {
        QFETCH(QByteArray, native);
        QFETCH(QString, expected);
        QFETCH(int, escapes);
        // The exact original bytes must come back from nativeFromPath, whatever their encoding.
        const QString path = platform::pathFromNative(bytes(native));
        QCOMPARE(platform::nativeFromPath(path), bytes(native));
        if (!expected.isNull())
            QCOMPARE(path, expected);
        int found = 0;
        // The test counts the code units U+DC80 to U+DCFF as kept bytes, one per byte that could
        // not be decoded.
        for (QChar c : path)
            found += c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF;
        QCOMPARE(found, escapes);
        // The path reaches the same file through std::filesystem.
        QCOMPARE(platform::fsPath(path).native(), bytes(native));
    }

    void displayText_data()
    {
        QTest::addColumn<QByteArray>("native");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ascii") << QByteArray("/a/b.jpg") << u"/a/b.jpg"_s;
        QTest::newRow("utf-8") << u"/写真/夏.png"_s.toUtf8() << u"/写真/夏.png"_s;
        // A name that is not UTF-8 may still be shown decoded by another encoding, as this row and
        // the next expect, while the stored path keeps its bytes.
        QTest::newRow("shift-jis name") << QByteArray("\x8E\xCA\x90\x5E.jpg") << u"写真.jpg"_s;
        QTest::newRow("shift-jis folder in utf-8 path")
            << (u"/ホーム/"_s.toUtf8() + QByteArray("\x82\xA0/x.png")) << u"/ホーム/あ/x.png"_s;
        // Where no readable text results, each undecodable byte is shown as U+FFFD.
        QTest::newRow("latin-1") << QByteArray("caf\xE9.jpg") << u"caf\uFFFD.jpg"_s;
        QTest::newRow("lone continuation") << QByteArray("a\x80z") << u"a\uFFFDz"_s;
    }
    void displayText()
    {
        QFETCH(QByteArray, native);
        QFETCH(QString, shown);
        const QString text = platform::displayText(platform::pathFromNative(bytes(native)));
        QCOMPARE(text, shown);
        // No kept byte reaches the screen: the text is valid UTF-16 throughout.
        QCOMPARE(QString::fromUtf8(text.toUtf8()), text);
    }

    void joinAndLastComponent()
    {
        // Together these rows show joinPath puts exactly one slash between the parts, whether the
        // folder is "/" or ends with a slash.
        QCOMPARE(platform::joinPath(u"/a"_s, u"b"_s), u"/a/b"_s);
        QCOMPARE(platform::joinPath(u"/"_s, u"b"_s), u"/b"_s);
        QCOMPARE(platform::joinPath(u"/a/"_s, u"b"_s), u"/a/b"_s);
        // Only the last slash counts; the dot in the folder name "a.d" does not.
        QCOMPARE(platform::lastComponent(u"/a.d/b.jpg"_s), u"b.jpg"_s);
        QCOMPARE(platform::lastComponent(u"b.jpg"_s), u"b.jpg"_s);
    }

    // Natural name order, as file managers show it: numbers by value, case
    // and the collation's width and kana differences ignored, names equal so
    // far by their bytes. Each row lists the names in the order expected;
    // they are made in the reverse order.
    void listingInNaturalNameOrder_data()
    {
        QTest::addColumn<QList<QByteArray>>("names");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("folders");
        const QString en = u"en_US"_s;
        QTest::newRow("numbers by value")
            << QList<QByteArray>{"IMG_2.jpg", "IMG_9.jpg", "IMG_10.jpg", "IMG_99.jpg", "IMG_100.jpg"} << en << false;
        QTest::newRow("numbers inside and at the end")
            << QList<QByteArray>{"a2b1.png", "a2b10.png", "a10b2.png", "x", "x1", "x1.5", "x12"} << en << false;
        QTest::newRow("leading zeros") << QList<QByteArray>{"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0010.jpg", "IMG_0100.jpg"}
                                       << en << false;
        QTest::newRow("equal numbers, by their bytes")
            << QList<QByteArray>{"a001.jpg", "a01.jpg", "a1.jpg", "a02.jpg", "a2.jpg"} << en << false;
        QTest::newRow("case ignored, capitals first when equal")
            << QList<QByteArray>{"A.jpg", "a.jpg", "b.jpg", "C.jpg", "c.jpg", "DSC_1.JPG", "dsc_2.jpg"} << en << false;
        QTest::newRow("accents") << QList<QByteArray>{"E.jpg", "e.jpg", "\xC3\xA9.jpg", "f.jpg", "z.jpg"} << en << false;
        QTest::newRow("japanese")
            << QList<QByteArray>{"\xE3\x81\x82.jpg", "\xE3\x82\xA2.jpg", "\xE5\x86\x99\xE7\x9C\x9F" "2.jpg",
                                 "\xE5\x86\x99\xE7\x9C\x9F" "10.jpg"}
            << u"ja_JP"_s << false;
        // A Shift-JIS name sorts by the text it shows.
        QTest::newRow("shift-jis among utf-8")
            << QList<QByteArray>{"\xE5\x86\x99\xE7\x9C\x9F" "2.jpg", "\x8E\xCA\x90\x5E" "3.jpg",
                                 "\xE5\x86\x99\xE7\x9C\x9F" "10.jpg"}
            << en << false;
        // Both show as U+FFFD: equal to the collator.
        QTest::newRow("bytes that are no text") << QList<QByteArray>{"\xFE.jpg", "\xFF.jpg"} << en << false;
        QTest::newRow("C locale still natural") << QList<QByteArray>{"a.jpg", "B.jpg", "IMG_2.jpg", "IMG_10.jpg"}
                                                << u"C"_s << false;
        QTest::newRow("folders") << QList<QByteArray>{"2019", "2019-2", "2019-3", "2019-10", "2019-11", "2020",
                                                      "Holiday", "holiday 2", "holiday 10", "Photos"}
                                 << en << true;
    }
    void listingInNaturalNameOrder()
    {
        QFETCH(QList<QByteArray>, names);
        QFETCH(QString, locale);
        QFETCH(bool, folders);
        const QLocale previous;
        // Sorting follows the default locale, so each row sets its own. The scope guard restores
        // the previous default even when a QCOMPARE returns early.
        QLocale::setDefault(QLocale(locale));
        const auto restore = qScopeGuard([&] { QLocale::setDefault(previous); });
        ByteTempDir tmp;
        const std::string root = bytes(QFile::encodeName(tmp.dir.path()));
        std::vector<QString> expected;
        // Entries are made in reverse of the expected order, so an order kept by creation alone
        // would fail any row with more than one name.
        for (qsizetype i = names.size() - 1; i >= 0; --i) {
            const std::string path = root + "/" + bytes(names[i]);
            if (folders)
                QCOMPARE(::mkdir(path.c_str(), 0755), 0);
            else
                QVERIFY(writeNative(path, "x"));
        }
        for (const QByteArray &name : std::as_const(names))
            expected.push_back(platform::pathFromNative(root + "/" + bytes(name)));
        const platform::FolderListing listing = platform::listFolder(tmp.dir.path());
        QCOMPARE(folders ? listing.folders : listing.files, expected);
        // A row of folders must leave `files` empty, and a row of files must leave `folders`
        // empty.
        QVERIFY((folders ? listing.files : listing.folders).empty());
    }

    void listingHoldsEveryEntryOnce()
    {
        ByteTempDir tmp;
        const QTemporaryDir &dir = tmp.dir;
        const std::string root = bytes(QFile::encodeName(dir.path()));
        // (i * 7) % 24 visits each of the 24 letters 'a' to 'x' once, because 7 and 24 share no
        // factor. Every third i (0, 3, ..., 21) makes a folder, so i = 0 gives the folder "a0"
        // that the symlink below points to.
        for (int i = 0; i < 24; ++i) {
            const std::string n = root + "/" + char('a' + (i * 7) % 24) + std::to_string(i);
            if (i % 3 == 0)
                QCOMPARE(::mkdir(n.c_str(), 0755), 0);
            else
                QVERIFY(writeNative(n + ".jpg", "x"));
        }
        QVERIFY(writeNative(root + "/.hidden.png", "x"));
        QCOMPARE(::mkdir((root + "/.hiddendir").c_str(), 0755), 0);
        QVERIFY(writeNative(root + "/caf\xE9.jpg", "x"));
        QCOMPARE(::mkdir((root + "/\x8E\xCA\x90\x5E").c_str(), 0755), 0);
        // One symlink points to a folder and one to nothing. They check that the listing
        // classifies an entry by what the link leads to.
        QCOMPARE(::symlink((root + "/a0").c_str(), (root + "/link-to-folder").c_str()), 0);
        QCOMPARE(::symlink((root + "/gone").c_str(), (root + "/broken-link.jpg").c_str()), 0);
        QVERIFY(writeNative(root + "/no-dot", "x"));

        std::vector<QString> folders, files;
        for (const std::string &name : readdirNames(root)) {
            struct stat st{};
            const QString path = platform::pathFromNative(root + "/" + name);
            // stat follows symlinks, so link-to-folder counts as a folder and the broken link,
            // whose stat fails, counts as a file. The listing must agree with this reference.
            if (::stat((root + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                folders.push_back(path);
            else
                files.push_back(path);
        }
        const platform::FolderListing listing = platform::listFolder(dir.path());
        const auto sorted = [](std::vector<QString> v) {
            // Only membership is compared here, so both sides are sorted and the listing's own
            // order does not matter.
            std::sort(v.begin(), v.end());
            return v;
        };
        QCOMPARE(sorted(listing.folders), sorted(folders));
        QCOMPARE(sorted(listing.files), sorted(files));
        const auto has = [](const std::vector<QString> &v, const std::string &native) {
            return std::find(v.begin(), v.end(), platform::pathFromNative(native)) != v.end();
        };
        // Hidden names and names that are not UTF-8 must be listed too, each in its proper group.
        QVERIFY(has(listing.folders, root + "/link-to-folder"));
        QVERIFY(has(listing.folders, root + "/.hiddendir"));
        QVERIFY(has(listing.folders, root + "/\x8E\xCA\x90\x5E"));
        QVERIFY(has(listing.files, root + "/broken-link.jpg"));
        QVERIFY(has(listing.files, root + "/.hidden.png"));
        QVERIFY(has(listing.files, root + "/caf\xE9.jpg"));
        for (const auto *v : {&listing.folders, &listing.files})
            for (const QString &p : *v)
                QVERIFY(!p.endsWith(u"/."_s) && !p.endsWith(u"/.."_s));
    }

    void listingOfWhatIsNoFolder()
    {
        QTemporaryDir dir;
        QVERIFY(testing::writeFile(dir.filePath(u"file.jpg"_s), "x"));
        QVERIFY(QFile::link(dir.filePath(u"nowhere"_s), dir.filePath(u"broken"_s)));
        // An empty path, a missing path, a regular file and a broken link must each give an empty
        // listing, with no error.
        for (const QString &p : {QString(), dir.filePath(u"missing"_s), dir.filePath(u"file.jpg"_s), dir.filePath(u"broken"_s)}) {
            const platform::FolderListing listing = platform::listFolder(p);
            QVERIFY2(listing.folders.empty() && listing.files.empty(), qPrintable(p));
        }
        QVERIFY(!platform::isDirectory(QString()));
        QVERIFY(!platform::exists(QString()));
        QVERIFY(!platform::isFile(QString()));
        QVERIFY(platform::isFile(dir.filePath(u"file.jpg"_s)));
        QVERIFY(!platform::isFile(dir.path()));
        QVERIFY(platform::isDirectory(dir.path()));
        // exists follows the link, so a link whose target is missing does not exist.
        QVERIFY(!platform::exists(dir.filePath(u"broken"_s)));
    }

    void fileIdentityFollowsLinksAndTellsChanges()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(u"a.jpg"_s), link = dir.filePath(u"link.jpg"_s);
        QVERIFY(testing::writeFile(file, "1234"));
        QVERIFY(QFile::link(file, link));
        QVERIFY(QFile::link(dir.filePath(u"nowhere"_s), dir.filePath(u"broken"_s)));
        QVERIFY(!platform::fileIdentity(QString()));
        QVERIFY(!platform::fileIdentity(dir.filePath(u"missing"_s)));
        // A broken link gives no identity, just like a missing file.
        QVERIFY(!platform::fileIdentity(dir.filePath(u"broken"_s)));
        const auto a = platform::fileIdentity(file);
        const auto viaLink = platform::fileIdentity(link);
        QVERIFY(a && viaLink);
        // The identity comes from the file the link leads to, so the file and its link report the
        // same contents.
        QVERIFY(viaLink->sameContents(*a));
        QCOMPARE(a->size, 4);
        struct stat st{};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        QCOMPARE(a->inode, quint64(st.st_ino));
        // modifiedNs is the whole modification time in nanoseconds. For example, 5 seconds and 7
        // ns would give 5000000007.
        QCOMPARE(a->modifiedNs, qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
        // Renamed over by a file of the same size and times: another inode.
        const QString other = dir.filePath(u"b.jpg"_s);
        QVERIFY(testing::writeFile(other, "5678"));
        // The replacement file gets the original's access and modification times, so only its
        // inode can tell the two apart.
        const timespec times[2] = {st.st_atim, st.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(other).constData(), times, 0), 0);
        // rename replaces `file` in one step. The same name then leads to a new inode with equal
        // size and equal modifiedNs, and sameContents must report the change.
        QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(file).constData()), 0);
        const auto b = platform::fileIdentity(file);
        QVERIFY(b);
        QCOMPARE(b->modifiedNs, a->modifiedNs);
        QVERIFY(!b->sameContents(*a));
    }

    void fitIntoBox_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<int>("box");
        QTest::addColumn<QSize>("fitted");
        // The longer side is set to the box and the other scales in proportion, rounding down:
        // 1920x1080 at 350 gives 1080 * 350 / 1920 = 196.875, so 196.
        QTest::newRow("landscape photo") << QSize(4000, 3000) << 100 << QSize(100, 75);
        QTest::newRow("portrait photo") << QSize(3000, 4000) << 100 << QSize(75, 100);
        // Pictures that already fit are never enlarged.
        QTest::newRow("small icon stays") << QSize(60, 40) << 100 << QSize(60, 40);
        QTest::newRow("full hd at 350") << QSize(1920, 1080) << 350 << QSize(350, 196);
        // The short side is never below 1: 1 * 100 / 20000 would round down to 0, yet the result
        // keeps 1.
        QTest::newRow("thin strip") << QSize(1, 20000) << 100 << QSize(1, 100);
        QTest::newRow("wide strip") << QSize(20000, 1) << 100 << QSize(100, 1);
        QTest::newRow("exactly the box") << QSize(100, 100) << 100 << QSize(100, 100);
        QTest::newRow("one side on the box") << QSize(100, 30) << 100 << QSize(100, 30);
        // 100 * 100 / 101 = 99.0099, so a single pixel over the box still shrinks the other side
        // to 99.
        QTest::newRow("one pixel over") << QSize(101, 100) << 100 << QSize(100, 99);
        QTest::newRow("square") << QSize(5000, 5000) << 250 << QSize(250, 250);
    }
    void fitIntoBox()
    {
        QFETCH(QSize, source);
        QFETCH(int, box);
        QFETCH(QSize, fitted);
        QCOMPARE(decoding::fitIntoBox(source, box), fitted);
    }

    void decodesToTheFittedSize_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("box");
        QTest::addColumn<QSize>("fitted");
        QTest::newRow("jpeg landscape") << u"a.jpg"_s << QSize(4000, 3000) << 100 << QSize(100, 75);
        QTest::newRow("jpeg hd at 350") << u"b.JPEG"_s << QSize(1920, 1080) << 350 << QSize(350, 196);
        QTest::newRow("png portrait") << u"c.png"_s << QSize(3000, 4000) << 100 << QSize(75, 100);
        QTest::newRow("png strip") << u"d.png"_s << QSize(1, 20000) << 100 << QSize(1, 100);
        QTest::newRow("bmp icon") << u"e.bmp"_s << QSize(60, 40) << 100 << QSize(60, 40);
        QTest::newRow("bmp scaled") << u"f.bmp"_s << QSize(400, 300) << 100 << QSize(100, 75);
        QTest::newRow("tiff hd at 350") << u"g.tif"_s << QSize(1920, 1080) << 350 << QSize(350, 196);
        QTest::newRow("tiff exact box") << u"h.tiff"_s << QSize(150, 150) << 150 << QSize(150, 150);
    }
    void decodesToTheFittedSize()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        QFETCH(int, box);
        QFETCH(QSize, fitted);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        // Only the "b.JPEG" row ends in "EG", so only it passes its format explicitly; the other
        // rows pass nullptr.
        const QByteArray format = name.endsWith(u"EG"_s) ? "jpeg" : QByteArray();
        QVERIFY(testing::makePicture(path, size.width(), size.height(), format.isEmpty() ? nullptr : format.constData()));
        const QImage image = decoding::decodeThumbnail(path, box);
        QCOMPARE(image.size(), fitted);
        // Whatever the source format, thumbnails always come out as premultiplied ARGB32.
        QCOMPARE(image.format(), QImage::Format_ARGB32_Premultiplied);
        // Rows with a side under 8, such as the 1x100 strip, skip the corner check. Pixels one
        // step in from the corners avoid blending with the edge, within a tolerance of 39.
        if (fitted.width() >= 8 && fitted.height() >= 8) {
            // Corners where they were: red top left, yellow bottom right.
            QVERIFY(testing::nearColour(image.pixel(1, 1), Qt::red, 39));
            QVERIFY(testing::nearColour(image.pixel(image.width() - 2, image.height() - 2), Qt::yellow, 39));
        }
    }

    void formatComesFromTheContent_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("png named .jpg") << u"really-png.jpg"_s << QByteArray("png");
        QTest::newRow("jpeg named .png") << u"really-jpeg.png"_s << QByteArray("jpeg");
        QTest::newRow("bmp named .tif") << u"really-bmp.tif"_s << QByteArray("bmp");
    }
    void formatComesFromTheContent()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, format);
        QTemporaryDir dir;
        // The file is written in the row's format under a misleading suffix, so a correct decode
        // proves the content decides the format.
        QVERIFY(testing::makePicture(dir.filePath(name), 300, 200, format.constData()));
        const QImage image = decoding::decodeThumbnail(dir.filePath(name), 100);
        // 300x200 into a 100 box gives 200 * 100 / 300 = 66.67, rounded down to 66.
        QCOMPARE(image.size(), QSize(100, 66));
        QVERIFY(testing::nearColour(image.pixel(1, 1), Qt::red, 39));
    }

    void multiPageTiffGivesItsFirstPage()
    {
        QImage first(200, 100, QImage::Format_RGB32);
        first.fill(Qt::red);
        QImage second(50, 80, QImage::Format_RGB32);
        second.fill(Qt::green);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"pages.tif"_s);
        QVERIFY(testing::writeFile(path, multiPageTiff({first, second})));
        QImageReader reader(path);
        // This checks the hand-built fixture first, so a failure below cannot come from a TIFF
        // with one page.
        QCOMPARE(reader.imageCount(), 2); // the fixture really has two pages
        const QImage image = decoding::decodeThumbnail(path, 100);
        // Only the first page's 200x100 size leads to 100x50; the second page (50x80) would give a
        // different size.
        QCOMPARE(image.size(), QSize(100, 50));
        QVERIFY(testing::nearColour(image.pixel(50, 25), Qt::red, 39));
    }

    void badFilesThrow_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("name");
        // A busy pattern keeps the encoded files large, so cutting them in half or dropping the
        // last 200 bytes removes real image data, not just padding.
        QImage photo(400, 300, QImage::Format_RGB32);
        for (int y = 0; y < photo.height(); ++y)
            for (int x = 0; x < photo.width(); ++x)
                photo.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
        const QByteArray jpeg = encodedPicture(photo, "jpeg");
        const QByteArray png = encodedPicture(photo, "png");
        QTest::newRow("zero bytes") << QByteArray() << u"empty.jpg"_s;
        QTest::newRow("jpeg cut in half") << jpeg.left(jpeg.size() / 2) << u"cut.jpg"_s;
        QTest::newRow("jpeg without its end") << jpeg.left(jpeg.size() - 200) << u"cut-end.jpg"_s;
        QTest::newRow("jpeg header only") << jpeg.left(300) << u"header.jpg"_s;
        QTest::newRow("png cut in half") << png.left(png.size() / 2) << u"cut.png"_s;
        const QByteArray bmp = encodedPicture(photo, "bmp");
        QTest::newRow("bmp cut in half") << bmp.left(bmp.size() / 2) << u"cut.bmp"_s;
        const QByteArray tiff = encodedPicture(photo, "tiff");
        QTest::newRow("tiff cut in half") << tiff.left(tiff.size() / 2) << u"cut.tif"_s;
        QTest::newRow("text named .png") << QByteArray("not a picture at all") << u"text.png"_s;
    }
    void badFilesThrow()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, name);
        QTemporaryDir dir;
        QVERIFY(testing::writeFile(dir.filePath(name), content));
        // Every bad input must fail by throwing platform::Error, not by returning an empty image.
        QVERIFY_THROWS_EXCEPTION(platform::Error, decoding::decodeThumbnail(dir.filePath(name), 100));
    }

    void missingFileOrFolderThrows()
    {
        QTemporaryDir dir;
        QVERIFY_THROWS_EXCEPTION(platform::Error, decoding::decodeThumbnail(dir.filePath(u"none.jpg"_s), 100));
        // A folder whose name ends in ".jpg" must still throw.
        QVERIFY(QDir(dir.path()).mkdir(u"folder.jpg"_s));
        QVERIFY_THROWS_EXCEPTION(platform::Error, decoding::decodeThumbnail(dir.filePath(u"folder.jpg"_s), 100));
    }

    void decodesNamesThatAreNotUtf8()
    {
        ByteTempDir tmp;
        const QTemporaryDir &dir = tmp.dir;
        const std::string root = bytes(QFile::encodeName(dir.path()));
        QImage picture(120, 60, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        // Each name has a byte that is not UTF-8, so decodeThumbnail must open the file through
        // the kept bytes of pathFromNative. The encoder is chosen from the suffix.
        for (const std::string name : {"caf\xE9.png", "\x8E\xCA\x90\x5E.jpg", "\xED\xB2\x80.bmp"}) {
            const QByteArray format = name.ends_with(".png") ? "png" : name.ends_with(".jpg") ? "jpeg" : "bmp";
            QVERIFY(writeNative(root + "/" + name, encodedPicture(picture, format.constData())));
            const QImage image = decoding::decodeThumbnail(platform::pathFromNative(root + "/" + name), 100);
            // 120x60 into a 100 box gives 100x50, and (50, 25) is its centre.
            QCOMPARE(image.size(), QSize(100, 50));
            QVERIFY(testing::nearColour(image.pixel(50, 25), Qt::blue, 39));
        }
    }
};

FOTRA_TEST_MAIN(TestPlatform)
#include "tst_platform.moc"
