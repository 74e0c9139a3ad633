// Thumbnails kept for the session: a folder shown again, or a size chosen
// again, shows the very pixels made the first time; a file changed since is
// decoded afresh; the cache keeps to its budget, least recently shown first out.
#include "BitmapList.h"
#include "CaptionLabel.h"
#include "TestSupport.h"
#include "ThumbnailCache.h"
#include "Thumbnails.h"
#include "Unit1.h"
#include "file_identity.h"
#include "native_path.h"

#include <QDir>
#include <QFile>
#include <QSlider>
#include <QThread>
#include <QTreeWidget>

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 300;

QColor ColourOf(int k) { return QColor(20 + 5 * k, 230 - 4 * k, 60 + 3 * (k % 7)); }

// What a load showed: per entry, the pixels' identity, ratio, caption and colour.
struct TShown {
    QList<qint64> Keys;
    QList<qreal> Ratios;
    QStringList Captions;
    QList<QColor> Centres;
    QList<int> Events;
    // The same by file name: the folder lists in the file system's order.
    QMap<QString, qint64> KeyOf;
    QMap<QString, QColor> CentreOf;
};

// The picture p<k>... was made in ColourOf(k).
int IndexOf(const QString &name) { return name.mid(1, name.indexOf(u'.') - 1).toInt(); }

TShown ShownBy(TThumbnails *view)
{
    TShown s;
    for (int i = 0; i < view->Count(); ++i) {
        const QImage *bmp = view->Bitmap(i);
        s.Keys.append(bmp ? bmp->cacheKey() : 0);
        s.Ratios.append(bmp ? bmp->devicePixelRatio() : 0);
        s.Captions.append(view->Caption(i) ? view->Caption(i)->text() : QString());
        s.Centres.append(bmp ? bmp->pixelColor(bmp->width() / 2, bmp->height() / 2) : QColor());
        s.KeyOf[s.Captions.last()] = s.Keys.last();
        s.CentreOf[s.Captions.last()] = s.Centres.last();
    }
    return s;
}

// A change is stamped at the kernel's coarse clock; until that has moved
// on, the cache rightly keeps nothing of the file. Waits for that, so that
// a first load here is kept.
void WaitUntilSettled(const QString &folder)
{
    for (const QString &name : QDir(folder).entryList(QDir::Files)) {
        const QString path = folder + u'/' + name;
        QVERIFY(testing::waitUntil([&] {
            const auto id = platform::fileIdentity(path);
            if (!id || !id->settled)
                QThread::msleep(1);
            return id && id->settled;
        }));
    }
}

// Selects the folder `name` below the Pictures root and waits for its load;
// the events of the load land in `shown`. Called through FOTRA_CHECK.
void Show(TForm1 &form, const QString &name, TShown &shown)
{
    QTreeWidgetItem *item = testing::childItem(form.TreeView1->topLevelItem(0), name);
    QVERIFY(item);
    QList<int> events;
    form.Thumbnails1->SetOnLoadFile([&form, &events](QObject *sender, int32_t cnt) {
        form.Thumbnails1LoadFile(sender, cnt);
        events.append(cnt);
    });
    form.TreeView1->setCurrentItem(item);
    QVERIFY(testing::waitForLoad(form.Thumbnails1));
    form.Thumbnails1->SetOnLoadFile([&form](QObject *sender, int32_t cnt) { form.Thumbnails1LoadFile(sender, cnt); });
    shown = ShownBy(form.Thumbnails1);
    shown.Events = events;
}

// Counted as a load running, which keeps the cache's idle thread from
// making forms until End.
struct TLoadRunning {
    bool Running = true;
    TLoadRunning() { TThumbnailCache::Instance().LoadStarted(); }
    void End()
    {
        if (std::exchange(Running, false))
            TThumbnailCache::Instance().LoadEnded();
    }
    ~TLoadRunning() { End(); }
};

QList<int> OneTo(int n)
{
    QList<int> r;
    for (int i = 1; i <= n; ++i)
        r.append(i);
    return r;
}

// Replaces `path` by `bytes` in the way `how` names, keeping its size; the
// modification time is put back as it was, so only the change time, and for
// a rename the inode, tell.
enum class TChange { Rewritten, RenamedOver, Touched };

void Change(const QString &path, const QByteArray &bytes, TChange how)
{
    const std::string native = platform::nativeFromPath(path);
    struct stat before{};
    QCOMPARE(::stat(native.c_str(), &before), 0);
    QCOMPARE(qint64(bytes.size()), qint64(before.st_size));
    if (how == TChange::Rewritten) {
        const int fd = ::open(native.c_str(), O_WRONLY | O_TRUNC);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        ::close(fd);
    } else if (how == TChange::RenamedOver) {
        const std::string other = native + ".new";
        QVERIFY(testing::writeNative(other, bytes));
        QCOMPARE(::rename(other.c_str(), native.c_str()), 0);
    }
    timespec times[2] = {before.st_atim, before.st_mtim};
    if (how == TChange::Touched)
        times[1].tv_sec += 1;
    QCOMPARE(::utimensat(AT_FDCWD, native.c_str(), times, 0), 0);
    struct stat after{};
    QCOMPARE(::stat(native.c_str(), &after), 0);
    QCOMPARE(after.st_size, before.st_size);
    if (how != TChange::Touched)
        QVERIFY(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);
    QCOMPARE(after.st_ino == before.st_ino, how != TChange::RenamedOver);
}

} // namespace

Q_DECLARE_METATYPE(TChange)

class TestCache : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        TThumbnailCache::SetBudgetsForTesting(0, 0);
        TBitmapList::SetPixelBudgetForTesting(0);
        TThumbnailCache::Instance().Clear();
    }
    void cleanup() { init(); }

    void folderAgainShowsWhatWasMade()
    {
        testing::TempHome home;
        QVERIFY(testing::makeNumberedPictures(home.pictures() + "/A", 7, QSize(kWidth, kHeight), ColourOf));
        QVERIFY(testing::makeNumberedPictures(home.pictures() + "/B", 3, QSize(kWidth, kHeight)));
        FOTRA_CHECK(WaitUntilSettled(home.pictures() + "/A"));
        TForm1 form;
        QVERIFY(testing::showAndLoadPictures(form));
        TShown first, other, again;
        FOTRA_CHECK(Show(form, "A", first));
        FOTRA_CHECK(Show(form, "B", other));
        const TThumbnailCache::TStats before = TThumbnailCache::Instance().Stats();
        FOTRA_CHECK(Show(form, "A", again));
        const TThumbnailCache::TStats after = TThumbnailCache::Instance().Stats();

        QCOMPARE(first.Keys.size(), 7);
        QVERIFY(!first.Keys.contains(0));
        QCOMPARE(again.Keys, first.Keys); // the same pixels, not decoded again
        QCOMPARE(again.Ratios, first.Ratios);
        QCOMPARE(again.Captions, first.Captions);
        QCOMPARE(again.Events, OneTo(7));
        QCOMPARE(after.Hits - before.Hits, 7);
        QCOMPARE(after.Misses, before.Misses);
        QCOMPARE(form.ProgressBar1->Value(), 0);
        for (int k = 0; k < 7; ++k)
            QVERIFY(testing::nearColour(again.Centres[k], ColourOf(IndexOf(again.Captions[k])), 2));
    }

    void changedFileIsDecodedAfresh_data()
    {
        QTest::addColumn<TChange>("how");
        QTest::newRow("rewritten in place, same size and time") << TChange::Rewritten;
        QTest::newRow("renamed over, same size and time") << TChange::RenamedOver;
        QTest::newRow("touched, same contents") << TChange::Touched;
    }
    void changedFileIsDecodedAfresh()
    {
        QFETCH(TChange, how);
        testing::TempHome home;
        // Uncompressed: a picture of another colour has the same size.
        const QString folder = home.pictures() + "/A";
        QVERIFY(testing::makeFolder(folder));
        for (int k = 0; k < 3; ++k)
            QVERIFY(testing::makePicture(folder + QStringLiteral("/p%1.bmp").arg(k), kWidth, kHeight, nullptr, ColourOf(k)));
        QVERIFY(testing::makeNumberedPictures(home.pictures() + "/B", 2, QSize(kWidth, kHeight)));
        FOTRA_CHECK(WaitUntilSettled(folder));
        TForm1 form;
        QVERIFY(testing::showAndLoadPictures(form));
        TShown first, other, again;
        FOTRA_CHECK(Show(form, "A", first));
        FOTRA_CHECK(Show(form, "B", other));

        const QColor newColour(250, 20, 120);
        const QColor shownColour = how == TChange::Touched ? ColourOf(1) : newColour;
        const QByteArray bytes =
            testing::encodedPicture(testing::cornerPattern(kWidth, kHeight, shownColour), "bmp");
        FOTRA_CHECK(Change(folder + "/p1.bmp", bytes, how));
        FOTRA_CHECK(Show(form, "A", again));

        QCOMPARE(again.Keys.size(), 3);
        QCOMPARE(again.KeyOf["p0.bmp"], first.KeyOf["p0.bmp"]);
        QVERIFY(again.KeyOf["p1.bmp"] != first.KeyOf["p1.bmp"]);
        QCOMPARE(again.KeyOf["p2.bmp"], first.KeyOf["p2.bmp"]);
        QVERIFY2(testing::nearColour(again.CentreOf["p1.bmp"], shownColour, 2),
                 qPrintable(testing::colourName(again.CentreOf["p1.bmp"])));
        QCOMPARE(again.Events, OneTo(3));
    }

    void sizeChosenAgainShowsWhatWasMade()
    {
        testing::TempHome home;
        QVERIFY(testing::makeNumberedPictures(home.pictures() + "/A", 6, QSize(kWidth, kHeight), ColourOf));
        FOTRA_CHECK(WaitUntilSettled(home.pictures() + "/A"));
        TForm1 form;
        QVERIFY(testing::showAndLoadPictures(form));
        TShown at100;
        FOTRA_CHECK(Show(form, "A", at100));
        form.TrackBar1->setValue(2);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        const TShown at200 = ShownBy(form.Thumbnails1);
        form.TrackBar1->setValue(0);
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        const TShown back = ShownBy(form.Thumbnails1);

        QCOMPARE(form.Thumbnails1->ThumbnailSize(), 100);
        for (int k = 0; k < 6; ++k)
            QVERIFY(!at200.Keys.contains(at100.Keys[k]));
        QCOMPARE(back.Keys, at100.Keys);
        QCOMPARE(form.Thumbnails1->Bitmap(0)->deviceIndependentSize().toSize(), QSize(100, 75));
    }

    void budgetHolds_data()
    {
        // 100 x 75 thumbnails take 30,000 bytes as pixels and some hundred
        // compact: a budget of thirty keeps all 120 compact, one of two not.
        QTest::addColumn<qint64>("budget");
        QTest::addColumn<qint64>("pixelBudget");
        QTest::addColumn<bool>("allKept");
        constexpr qint64 kThumb = 100 * 75 * 4;
        QTest::newRow("all kept, most compact") << 30 * kThumb << 10 * kThumb << true;
        QTest::newRow("least recently shown go") << 2 * kThumb << 1 * kThumb << false;
    }
    void budgetHolds()
    {
        QFETCH(qint64, budget);
        QFETCH(qint64, pixelBudget);
        QFETCH(bool, allKept);
        const qint64 kBudget = budget, kPixelBudget = pixelBudget;
        TThumbnailCache::SetBudgetsForTesting(kBudget, kPixelBudget);
        testing::TempHome home;
        QVERIFY(testing::makeNumberedPictures(home.pictures() + "/A", 120, QSize(kWidth, kHeight), ColourOf));
        QVERIFY(testing::makeNumberedPictures(home.pictures() + "/B", 1, QSize(kWidth, kHeight)));
        FOTRA_CHECK(WaitUntilSettled(home.pictures() + "/A"));
        TForm1 form;
        QVERIFY(testing::showAndLoadPictures(form));
        TThumbnailCache &cache = TThumbnailCache::Instance();
        qint64 most = 0;
        form.Thumbnails1->SetOnLoadFile([&](QObject *sender, int32_t cnt) {
            form.Thumbnails1LoadFile(sender, cnt);
            most = qMax(most, cache.Stats().AloneBytes);
        });
        form.TreeView1->setCurrentItem(testing::childItem(form.TreeView1->topLevelItem(0), "A"));
        QVERIFY(testing::waitForLoad(form.Thumbnails1));
        cache.WaitForCompaction();
        const TThumbnailCache::TStats s = cache.Stats();
        QVERIFY2(most <= kBudget, qPrintable(QString::number(most)));
        QVERIFY(s.PixelBytes <= kPixelBudget);
        QVERIFY(s.AloneBytes <= kBudget);
        QVERIFY(s.CompactBytes > 0);
        QVERIFY(s.Entries * 100 * 75 * 4 > kPixelBudget); // more than the pixels alone would keep
        QCOMPARE(s.Entries == 120, allKept);

        // Again: the kept ones, compact or not, show their own pictures.
        TShown other, again;
        FOTRA_CHECK(Show(form, "B", other));
        // What A's view let go of may wait for its forms until no load runs.
        cache.WaitForCompaction();
        QVERIFY(cache.Stats().AloneBytes <= kBudget);
        const qint64 hitsBefore = cache.Stats().Hits;
        FOTRA_CHECK(Show(form, "A", again));
        if (allKept)
            QCOMPARE(cache.Stats().Hits - hitsBefore, s.Entries);
        QCOMPARE(again.Keys.size(), 120);
        for (int k = 0; k < 120; ++k)
            QVERIFY2(testing::nearColour(again.Centres[k], ColourOf(IndexOf(again.Captions[k])), 6),
                     qPrintable(again.Captions[k]));
    }

    void leastRecentlyShownGoFirst()
    {
        // Room for one folder of four beside the one shown, all as pixels.
        constexpr qint64 kThumb = 100 * 75 * 4;
        TThumbnailCache::SetBudgetsForTesting(4 * kThumb, 100 * kThumb);
        testing::TempHome home;
        for (const char *name : {"X", "Y", "Z"}) {
            QVERIFY(testing::makeNumberedPictures(home.pictures() + "/" + name, 4, QSize(kWidth, kHeight), ColourOf));
            FOTRA_CHECK(WaitUntilSettled(home.pictures() + "/" + name));
        }
        TForm1 form;
        QVERIFY(testing::showAndLoadPictures(form));
        TShown x1, y1, x2, z1, x3, y2;
        FOTRA_CHECK(Show(form, "X", x1));
        FOTRA_CHECK(Show(form, "Y", y1));
        FOTRA_CHECK(Show(form, "X", x2)); // X is now shown after Y
        FOTRA_CHECK(Show(form, "Z", z1)); // X and Y are over the budget beside it: Y goes
        FOTRA_CHECK(Show(form, "X", x3));
        FOTRA_CHECK(Show(form, "Y", y2));
        QCOMPARE(x2.Keys, x1.Keys);
        QCOMPARE(x3.Keys, x1.Keys);
        for (qint64 key : y2.Keys)
            QVERIFY(!y1.Keys.contains(key));
    }

    void pixelsLetGoDuringALoadWaitForTheirForms()
    {
        // A folder left while a load runs: its pixels, now the cache's alone
        // and over its budget, are neither made compact while the load runs
        // nor dropped, and once no load runs they are made compact.
        constexpr int kFiles = 12;
        constexpr qint64 kThumb = 100 * 75 * 4;
        constexpr qint64 kBudget = 8 * kThumb;
        TThumbnailCache::SetBudgetsForTesting(kBudget, 2 * kThumb);
        testing::TempHome home;
        QVERIFY(testing::makeNumberedPictures(home.pictures() + "/A", kFiles, QSize(kWidth, kHeight), ColourOf));
        QVERIFY(testing::makeNumberedPictures(home.pictures() + "/B", 2, QSize(kWidth, kHeight)));
        FOTRA_CHECK(WaitUntilSettled(home.pictures() + "/A"));
        FOTRA_CHECK(WaitUntilSettled(home.pictures() + "/B"));
        TForm1 form;
        QVERIFY(testing::showAndLoadPictures(form));
        TThumbnailCache &cache = TThumbnailCache::Instance();
        TLoadRunning outlasting;
        TShown first, other, again;
        FOTRA_CHECK(Show(form, "A", first));
        FOTRA_CHECK(Show(form, "B", other));
        QVERIFY(testing::waitForLoadThreads());
        QCOMPARE(cache.Stats().Encodes, 0);
        QCOMPARE(cache.Stats().Entries, kFiles + 2);
        outlasting.End();
        cache.WaitForCompaction();
        const TThumbnailCache::TStats made = cache.Stats();
        QCOMPARE(made.Entries, kFiles + 2);
        QVERIFY(made.Encodes >= kFiles - 2);
        QVERIFY(made.PixelBytes <= TThumbnailCache::PixelBudget() + 2 * kThumb); // B's two, shown
        QVERIFY2(made.AloneBytes <= kBudget, qPrintable(QString::number(made.AloneBytes)));
        FOTRA_CHECK(Show(form, "A", again));
        QCOMPARE(cache.Stats().Hits - made.Hits, kFiles);
        for (int k = 0; k < kFiles; ++k)
            QVERIFY2(testing::nearColour(again.Centres[k], ColourOf(IndexOf(again.Captions[k])), 6),
                     qPrintable(again.Captions[k]));
    }

    void formsOfPixelsAViewHoldsKeepToTheBudget()
    {
        // A view holding a folder as pixels makes them compact, as it does
        // once over its own budget. The cache keeps each form with its
        // share of the pixels, which costs it nothing; the forms are its
        // own, and however far its pixels are over their budget, waiting
        // for forms, the forms keep to the budget.
        constexpr int kFiles = 60;
        constexpr qint64 kThumb = 100 * 75 * 4;
        constexpr qint64 kBudget = kThumb;
        TThumbnailCache::SetBudgetsForTesting(kBudget, kThumb);
        testing::TempHome home;
        QVERIFY(testing::makeNumberedPictures(home.pictures() + "/A", kFiles, QSize(kWidth, kHeight), ColourOf));
        FOTRA_CHECK(WaitUntilSettled(home.pictures() + "/A"));
        TForm1 form;
        QVERIFY(testing::showAndLoadPictures(form));
        TThumbnailCache &cache = TThumbnailCache::Instance();
        const TLoadRunning running; // only the view makes forms
        TShown shown;
        FOTRA_CHECK(Show(form, "A", shown));
        QVERIFY(testing::waitForLoadThreads());
        QCOMPARE(cache.Stats().Entries, kFiles);
        QCOMPARE(cache.Stats().AloneBytes, 0);
        qint64 made = 0;
        for (int i = 0; i < kFiles; ++i) {
            const TCompactBitmap compact = cache.Compact(*form.Thumbnails1->Bitmap(i));
            QVERIFY(compact.IsFull());
            made += compact.Bytes();
            const qint64 alone = cache.Stats().AloneBytes;
            QVERIFY2(alone <= kBudget, qPrintable(QStringLiteral("%1 after %2 forms").arg(alone).arg(i + 1)));
        }
        QVERIFY2(made > 2 * kBudget, qPrintable(QString::number(made))); // more than the cache can keep
    }

    void compactFormsAreShared_data()
    {
        QTest::addColumn<bool>("cacheKeepsPixels");
        QTest::newRow("cache keeps pixels") << true;
        QTest::newRow("cache keeps them compact") << false;
    }
    void compactFormsAreShared()
    {
        // A folder over the view's pixel budget: the view keeps most entries
        // compact. Their forms are made once, for the view and the cache.
        QFETCH(bool, cacheKeepsPixels);
        constexpr int kFiles = 40;
        constexpr qint64 kThumb = 100 * 75 * 4;
        TBitmapList::SetPixelBudgetForTesting(5 * kThumb);
        TThumbnailCache::SetBudgetsForTesting(4 * kFiles * kThumb, cacheKeepsPixels ? 2 * kFiles * kThumb : 1);
        testing::TempHome home;
        QVERIFY(testing::makeNumberedPictures(home.pictures() + "/A", kFiles, QSize(kWidth, kHeight), ColourOf));
        QVERIFY(testing::makeNumberedPictures(home.pictures() + "/B", 2, QSize(kWidth, kHeight)));
        FOTRA_CHECK(WaitUntilSettled(home.pictures() + "/A"));
        TForm1 form;
        QVERIFY(testing::showAndLoadPictures(form));
        TThumbnailCache &cache = TThumbnailCache::Instance();
        TShown first, other, again;
        FOTRA_CHECK(Show(form, "A", first));
        QVERIFY(testing::waitForLoadThreads());
        cache.WaitForCompaction();
        const TThumbnailCache::TStats made = cache.Stats();
        // The view made compact what did not fit; each was encoded once.
        qint64 compact = 0;
        for (int k = 0; k < kFiles; ++k)
            compact += form.Thumbnails1->Bitmaps().IsCompact(size_t(k)) ? 1 : 0;
        QVERIFY(compact > kFiles / 2);
        if (cacheKeepsPixels)
            QCOMPARE(made.Encodes, compact);
        QCOMPARE(made.Entries, kFiles);
        FOTRA_CHECK(Show(form, "B", other));
        FOTRA_CHECK(Show(form, "A", again));
        QVERIFY(testing::waitForLoadThreads());
        cache.WaitForCompaction();
        const TThumbnailCache::TStats after = cache.Stats();
        QCOMPARE(after.Hits - made.Hits, kFiles);
        // None of A's forms made again, though the view may now choose to make
        // compact a few it held as pixels before; kept to their pixel
        // budget, B's two are made compact.
        if (cacheKeepsPixels)
            QVERIFY(after.Encodes - made.Encodes <= kFiles - compact);
        else
            QCOMPARE(after.Encodes - made.Encodes, 2);
        QVERIFY(form.Thumbnails1->Bitmaps().CompactBytes() > 0);
        for (int k = 0; k < kFiles; ++k)
            QVERIFY2(testing::nearColour(again.Centres[k], ColourOf(IndexOf(again.Captions[k])), 6),
                     qPrintable(again.Captions[k]));
    }
};

FOTRA_TEST_MAIN(TestCache)
#include "tst_cache.moc"
