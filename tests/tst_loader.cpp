// The view's background load: order of entries, events and repaints, files
// that give no thumbnail, starting over, cancelling and going away mid-load.
#include "CaptionLabel.h"
#include "TestSupport.h"
#include "ThumbnailCache.h"
#include "Thumbnails.h"
#include "Unit1.h"

#include <QLoggingCategory>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Records OnLoadFile events and repaints in one log, in the order they came.
class TLoggingView : public TThumbnails {
public:
    // One entry per OnLoadFile event (the count as text) and one "R" per repaint, in arrival
    // order, so tests can compare the whole sequence with expectedLog.
    QStringList FLog;
    bool FEventsWellFormed = true; // sender is the view, the entry is appended

    TLoggingView()
    {
        // Checks each event as it comes: the sender must be this view and Count() must already
        // equal the count passed, so the entry was appended before the event. Because &= never
        // sets the flag back, one bad event leaves it false.
        SetOnLoadFile([this](QObject *Sender, int32_t cnt) {
            FLog << QString::number(cnt);
            FEventsWellFormed &= Sender == this && Count() == cnt;
        });
    }
    // Stops the load here, while FLog and the handler that writes to it still exist.
    ~TLoggingView() override { StopLoading(); }

protected:
    void Repaint() override
    {
        // The "R" is logged before the base Repaint runs, so it takes its place in the log at the
        // moment the view asked for a repaint.
        FLog << u"R"_s;
        TThumbnails::Repaint();
    }
};

// Decodes like the view, but holds back chosen files until released, so a
// test knows a load is inside OpenFile at a given moment.
class THeldView : public TLoggingView {
public:
    // Chooses which files block inside OpenFile. An empty function holds nothing.
    std::function<bool(const QString &)> FHoldIf;

    ~THeldView() override
    {
        // Releases first: a thread blocked in OpenFile waits up to 20 seconds on FReleased, so
        // releasing lets it return instead of leaving StopLoading to wait out that timeout.
        Release();
        StopLoading();
    }

    // One-way: FHeld only goes from true to false, so after a release every later held file passes
    // straight through.
    void Release()
    {
        std::lock_guard lock(FMutex);
        FHeld = false;
        FReleased.notify_all();
    }
    // Number of threads now in a held OpenFile, waiting or decoding. Tests poll it to know that a
    // load is inside OpenFile.
    int Inside() const { return FInside; }
    int Started() const { return FStarted; }

    // Runs on loading threads and is const, hence the mutable mutex, condition and atomic
    // counters.
    TThumbnailPair OpenFile(const QString &filename) const override
    {
        // Counts every call, held or not.
        ++FStarted;
        if (FHoldIf && FHoldIf(filename)) {
            ++FInside;
            std::unique_lock lock(FMutex);
            // The wait ends on Release or after 20 seconds, whichever comes first, so a test that
            // never releases still finishes.
            FReleased.wait_for(lock, std::chrono::seconds(20), [this] { return !FHeld; });
            // Unlocks before decoding so other held threads and Release are not kept waiting on
            // the mutex during a decode.
            lock.unlock();
            TThumbnailPair pair = TThumbnails::OpenFile(filename);
            // Drops only after the decode returns, so Inside() being 0 means no thread is left in
            // a held OpenFile.
            --FInside;
            return pair;
        }
        return TThumbnails::OpenFile(filename);
    }

private:
    mutable std::mutex FMutex;
    mutable std::condition_variable FReleased;
    bool FHeld = true;
    mutable std::atomic<int> FInside = 0;
    mutable std::atomic<int> FStarted = 0;
};

// Makes the first file finish after the second where two threads decode.
class TOutOfOrderView : public TLoggingView {
public:
    ~TOutOfOrderView() override { StopLoading(); }
    mutable QStringList FFinished; // guarded by FMutex
    mutable std::mutex FMutex;
    QString FFirst, FSecond;

    // The first file waits up to 5 seconds until the second is in FFinished. With a single
    // decoding thread the wait can only time out, so the out-of-order finish happens only with two
    // or more threads.
    TThumbnailPair OpenFile(const QString &filename) const override
    {
        if (filename == FFirst) {
            std::unique_lock lock(FMutex);
            FSecondDone.wait_for(lock, std::chrono::seconds(5), [this] { return FFinished.contains(FSecond); });
        }
        TThumbnailPair pair = TThumbnails::OpenFile(filename);
        std::lock_guard lock(FMutex);
        FFinished << filename;
        // Notifies after every finished file so a waiting first file rechecks its condition.
        FSecondDone.notify_all();
        return pair;
    }

private:
    mutable std::condition_variable FSecondDone;
};

// Holds the first file back until more than `FOthers` others are decoded.
class TSlowFirstView : public TLoggingView {
public:
    ~TSlowFirstView() override { StopLoading(); }
    // The file that waits for the others. While it waits, FDone counts only other files, so with
    // FOthers at 20 it goes on once 21 others are decoded.
    QString FSlow;
    int FOthers = 0;
    mutable bool FOthersCameFirst = false; // guarded by FMutex

    TThumbnailPair OpenFile(const QString &filename) const override
    {
        if (filename == FSlow) {
            std::unique_lock lock(FMutex);
            // wait_for with a predicate returns the predicate's value, so false here means the 20
            // seconds ran out first.
            FOthersCameFirst = FDecodedOne.wait_for(lock, std::chrono::seconds(20), [this] { return FDone > FOthers; });
        }
        TThumbnailPair pair = TThumbnails::OpenFile(filename);
        std::lock_guard lock(FMutex);
        ++FDone;
        FDecodedOne.notify_all();
        return pair;
    }

    // Public so the test can lock it while reading FOthersCameFirst.
    mutable std::mutex FMutex;

private:
    mutable std::condition_variable FDecodedOne;
    mutable int FDone = 0;
};

// Builds the log a load of n files should give: event k for each entry, an "R" after every fifth,
// and one more "R" at the end. For n = 10 that is 1 … 5 R 6 … 10 R R, the tenth's own R and then
// the final one; n = 0 gives just R.
QStringList expectedLog(int n)
{
    QStringList log;
    for (int k = 1; k <= n; ++k) {
        log << QString::number(k);
        if (k % 5 == 0)
            log << u"R"_s;
    }
    return log << u"R"_s;
}

// Picture i is (20+3i) × (12+2i), e.g. i = 5 gives 35 × 22. No two of the 24 have the same size,
// so a bitmap's size shows which file it came from.
QSize sizeOf(int i) { return QSize(20 + 3 * i, 12 + 2 * i); }

} // namespace

class TestLoader : public QObject {
    Q_OBJECT
    QTemporaryDir FDir;
    QStringList FPictures; // distinct sizes: sizeOf(i)

    // The first n pictures; the tests ask for at most 24.
    QStringList pictures(int n) const { return FPictures.mid(0, n); }

private Q_SLOTS:
    void initTestCase()
    {
        // Names are zero-padded to two digits (p00.png … p23.png), and tests rebuild captions with
        // the same arg call.
        for (int i = 0; i < 24; ++i) {
            const QString path = FDir.filePath(u"p%1.png"_s.arg(i, 2, 10, QChar(u'0')));
            QVERIFY(testing::makePicture(path, sizeOf(i).width(), sizeOf(i).height()));
            FPictures << path;
        }
    }

    void cleanup()
    {
        // Lets the shared pool drain so one test's threads cannot run into the next, and resets
        // the cache budgets that some tests change.
        QVERIFY(TThumbnails::LoadThreads().waitForDone(30000));
        TThumbnailCache::SetBudgetsForTesting(0, 0);
    }

    void eventAndRepaintOrder_data()
    {
        QTest::addColumn<int>("n");
        QTest::newRow("none") << 0;
        QTest::newRow("one") << 1;
        QTest::newRow("five") << 5;
        QTest::newRow("seven") << 7;
        QTest::newRow("ten") << 10;
        QTest::newRow("eleven") << 11;
    }
    void eventAndRepaintOrder()
    {
        QFETCH(int, n);
        TLoggingView view;
        view.Files() = pictures(n);
        view.Execute();
        QVERIFY(view.FLog.isEmpty()); // Execute itself neither repaints nor raises events
        // The log is compared only after the load ends, since events and repaints come in
        // asynchronously.
        QVERIFY(testing::waitForLoad(&view));
        QCOMPARE(view.FLog, expectedLog(n));
        QVERIFY(view.FEventsWellFormed);
        QCOMPARE(view.Count(), n);
    }

    void literalOrders()
    {
        // The same orders written out, so the helper above cannot hide a fault.
        QCOMPARE(expectedLog(7).join(u' '), u"1 2 3 4 5 R 6 7 R"_s);
        QCOMPARE(expectedLog(10).join(u' '), u"1 2 3 4 5 R 6 7 8 9 10 R R"_s);
        QCOMPARE(expectedLog(0).join(u' '), u"R"_s);
    }

    void emptyFilesEmptiesTheView()
    {
        TLoggingView view;
        view.Files() = pictures(3);
        view.Execute();
        QVERIFY(testing::waitForLoad(&view));
        QCOMPARE(view.Count(), 3);
        // Cleared so that only what the second Execute produces is compared.
        view.FLog.clear();
        view.Files().clear();
        view.Execute();
        // Count is 0 straight after Execute, before any waiting: starting a load empties the
        // entries at once.
        QCOMPARE(view.Count(), 0);
        QVERIFY(testing::waitForLoad(&view));
        // An empty file list still ends with exactly one repaint and no events.
        QCOMPARE(view.FLog, QStringList{u"R"_s});
        QCOMPARE(view.Count(), 0);
    }

    void entriesKeepFilesOrderWithParallelDecoding()
    {
        TOutOfOrderView view;
        view.Files() = pictures(12);
        view.FFirst = FPictures[0];
        view.FSecond = FPictures[1];
        view.Execute();
        QVERIFY(testing::waitForLoad(&view));
        // The out-of-order check needs at least two threads. With one, the first file's wait times
        // out and nothing finishes out of order.
        if (TThumbnails::LoadThreads().maxThreadCount() > 1) {
            std::lock_guard lock(view.FMutex);
            QVERIFY2(view.FFinished.indexOf(FPictures[1]) < view.FFinished.indexOf(FPictures[0]),
                     "the fixture should make decoding finish out of order");
        }
        // Though decoding finished out of order, events still run 1 to 12 and entries follow Files
        // order, as the sizes and captions below confirm.
        QCOMPARE(view.FLog, expectedLog(12));
        QCOMPARE(view.Count(), 12);
        for (int i = 0; i < 12; ++i) {
            QVERIFY(view.Bitmap(i));
            QCOMPARE(view.Bitmap(i)->size(), sizeOf(i));
            QVERIFY(view.Caption(i));
            QCOMPARE(view.Caption(i)->text(), u"p%1.png"_s.arg(i, 2, 10, QChar(u'0')));
            // Each caption label is a child widget of the view.
            QCOMPARE(view.Caption(i)->parentWidget(), &view);
        }
    }

    void aSlowFileDoesNotHoldUpTheFilesAfterIt()
    {
        // More files waiting decoded than any small fixed lookahead would allow.
        TSlowFirstView view;
        view.Files() = pictures(24);
        view.FSlow = FPictures[0];
        // The first file goes on only once 21 of the other 23 are decoded.
        view.FOthers = 20;
        view.Execute();
        // Longer timeout, since the slow file may wait up to 20 seconds.
        QVERIFY(testing::waitForLoad(&view, 60000));
        {
            std::lock_guard lock(view.FMutex);
            QVERIFY2(view.FOthersCameFirst, "the files after the slow one waited for it");
        }
        // The log stays in file order although the first file was decoded after more than twenty
        // others.
        QCOMPARE(view.FLog, expectedLog(24));
        for (int i = 0; i < 24; ++i)
            QCOMPARE(view.Bitmap(i)->size(), sizeOf(i));
    }

    void whatTheLoadSwallowsIsLoggedOnlyWhenAsked_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("logged");
        // No filter rules, so the row expects nothing logged for the bad file.
        QTest::newRow("default") << QString() << false;
        QTest::newRow("asked") << u"fotra.thumbnails.info=true"_s << true;
    }

    void whatTheLoadSwallowsIsLoggedOnlyWhenAsked()
    {
        QFETCH(QString, rules);
        QFETCH(bool, logged);
        QTemporaryDir dir;
        QVERIFY(testing::writeFile(dir.filePath(u"bad.png"_s), "not a picture"));
        // Static because the handler is a captureless lambda turned into a function pointer, which
        // can only reach static storage.
        static QStringList messages;
        messages.clear();
        QLoggingCategory::setFilterRules(rules);
        // The previous handler is kept so it can be put back.
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            messages << text;
        });
        TLoggingView view;
        view.Files() = {dir.filePath(u"bad.png"_s)};
        view.Execute();
        const bool loaded = testing::waitForLoad(&view);
        // Handler and rules are restored before any check, so a failing QVERIFY cannot leave this
        // test's handler installed for later tests.
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(loaded);
        // When asked, exactly one message naming the file. Otherwise, none at all.
        QCOMPARE(messages.size() == 1 && messages.first().contains(u"bad.png"_s), logged);
        if (!logged)
            QVERIFY(messages.isEmpty());
    }

    void filesWithoutThumbnailKeepTheirPlace()
    {
        QTemporaryDir dir;
        QVERIFY(testing::writeFile(dir.filePath(u"bad.png"_s), "not a picture"));
        QVERIFY(testing::writeFile(dir.filePath(u"empty.jpg"_s), QByteArray()));
        // A real PNG under a .txt name, expected below to give no bitmap or caption.
        QVERIFY(testing::makePicture(dir.filePath(u"notes.txt"_s), 10, 10, "png"));
        // A folder with a picture's name.
        QVERIFY(QDir(dir.path()).mkdir(u"folder.jpg"_s));
        const QStringList files{FPictures[0], dir.filePath(u"bad.png"_s), FPictures[2],
                                dir.filePath(u"missing.jpg"_s), dir.filePath(u"notes.txt"_s),
                                FPictures[5], dir.filePath(u"empty.jpg"_s), dir.filePath(u"folder.jpg"_s),
                                FPictures[8]};
        // Slots 0, 2, 5 and 8 hold FPictures of the same index, so sizeOf(i) and the p%1 caption
        // match them.
        const QList<int> good{0, 2, 5, 8};
        TLoggingView view;
        view.Files() = files;
        view.Execute();
        QVERIFY(testing::waitForLoad(&view));
        // Every file, good or not, gets an event and a slot, so the log is that of all nine files.
        QCOMPARE(view.FLog, expectedLog(int(files.size())));
        QVERIFY(view.FEventsWellFormed);
        QCOMPARE(view.Count(), files.size());
        for (int i = 0; i < files.size(); ++i) {
            if (good.contains(i)) {
                QVERIFY(view.Bitmap(i));
                QCOMPARE(view.Bitmap(i)->size(), sizeOf(i));
                QCOMPARE(view.Caption(i)->text(), u"p%1.png"_s.arg(i, 2, 10, QChar(u'0')));
            } else {
                // A hole has neither bitmap nor caption. The file's path is the failure message.
                QVERIFY2(!view.Bitmap(i) && !view.Caption(i), qPrintable(files[i]));
            }
        }
        // Painting copes with the holes.
        view.resize(400, 300);
        // Grabbing paints the view with the holes among its entries.
        const QImage shot = view.grab().toImage();
        QVERIFY(!shot.isNull());
        QCOMPARE(view.Count(), files.size());
    }

    void executeDuringALoadStartsOver()
    {
        QTemporaryDir other;
        QStringList fresh;
        for (int i = 0; i < 6; ++i) {
            fresh << other.filePath(u"new%1.png"_s.arg(i));
            QVERIFY(testing::makePicture(fresh.last(), 70 + i, 40));
        }
        THeldView view;
        const QStringList old = pictures(20);
        // Files from index 3 on block, so at most three entries can be appended before the load
        // stops inside OpenFile.
        view.FHoldIf = [old](const QString &f) { return old.indexOf(f) >= 3; };
        view.Files() = old;
        view.Execute();
        // The old load has appended some entries and is inside OpenFile now.
        QTRY_VERIFY(view.Count() >= 1 && view.Inside() > 0);
        // With at most three entries there is no "R" yet, so the log is just events 1 to Count.
        QCOMPARE(view.FLog, expectedLog(view.Count()).mid(0, view.Count()));

        view.FLog.clear();
        view.Files() = fresh;
        // Starts over while old threads are still blocked in OpenFile. The entries are emptied at
        // once.
        view.Execute();
        QCOMPARE(view.Count(), 0);
        // Lets the old load's blocked threads go on. None of their results may show up in the log
        // or the entries.
        view.Release();
        QVERIFY(testing::waitForLoad(&view));
        // Waits for the held threads to leave OpenFile and the pool to drain before checking.
        QTRY_COMPARE(view.Inside(), 0);
        QVERIFY(testing::waitForLoadThreads());
        // Only the six new files' events and repaints. Nothing from the old load.
        QCOMPARE(view.FLog, expectedLog(6));
        QVERIFY(view.FEventsWellFormed);
        QCOMPARE(view.Count(), 6);
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(view.Caption(i)->text(), u"new%1.png"_s.arg(i));
            QCOMPARE(view.Bitmap(i)->size(), QSize(70 + i, 40));
        }
        // Only the labels of the entries are children: the old ones are gone.
        QCOMPARE(view.findChildren<TCaptionLabel *>().size(), 6);
    }

    void cancelStopsAppendsAndEvents()
    {
        THeldView view;
        // Files from index 2 on block.
        view.FHoldIf = [this](const QString &f) { return FPictures.indexOf(f) >= 2; };
        view.Files() = pictures(10);
        view.Execute();
        QTRY_VERIFY(view.Count() >= 1 && view.Inside() > 0);
        const int appended = view.Count();
        // Cancels while threads are still blocked. IsLoading is false right after.
        view.Cancel();
        QVERIFY(!view.IsLoading());
        view.Release();
        QTRY_COMPARE(view.Inside(), 0);
        QVERIFY(testing::waitForLoadThreads());
        // Once released, the threads finish decoding, but nothing more is appended or raised: the
        // log stays events 1 to appended.
        QCOMPARE(view.FLog, expectedLog(appended).mid(0, appended));
        QCOMPARE(view.Count(), appended);
    }

    void destroyingTheViewMidLoad_data()
    {
        QTest::addColumn<int>("entriesFirst"); // events to wait for before deleting
        QTest::addColumn<bool>("held");
        QTest::newRow("right after Execute") << 0 << false;
        QTest::newRow("after some entries") << 7 << false;
        QTest::newRow("inside an overridden OpenFile") << 0 << true;
    }
    void destroyingTheViewMidLoad()
    {
        QFETCH(int, entriesFirst);
        QFETCH(bool, held);
        // The same 24 files over and over would come from memory after their
        // first decodes, too fast to be caught mid-load: none are kept here.
        // Small files go to the helpers a few at a time, and a slice of
        // delivery may take hundreds: enough that the load is still running
        // once seven are shown, however fast the decoders are.
        TThumbnailCache::Instance().Clear();
        TThumbnailCache::SetBudgetsForTesting(1, 1);
        QStringList many;
        for (int i = 0; i < 4000; ++i)
            many << FPictures[i % FPictures.size()];
        // Shared so the counter outlives any copy of the handler that holds it.
        auto events = std::make_shared<std::atomic<int>>(0);
        std::unique_ptr<TLoggingView> view;
        THeldView *heldView = nullptr;
        if (held) {
            heldView = new THeldView;
            heldView->FHoldIf = [](const QString &) { return true; };
            view.reset(heldView);
        } else {
            view = std::make_unique<TLoggingView>();
        }
        // Replaces the logging handler, so here events are only counted and FLog is not checked.
        view->SetOnLoadFile([events](QObject *, int32_t) { ++*events; });
        view->Files() = many;
        view->Execute();
        if (entriesFirst > 0)
            QVERIFY(testing::waitUntil([&] { return *events >= entriesFirst; }));
        if (heldView)
            QTRY_VERIFY(heldView->Inside() > 0); // its destructor must get the threads out
        const int before = *events;
        // The load must still be running when the view goes away, or the test shows nothing.
        QVERIFY(before < many.size());
        // Destroys mid-load. For the held view, its destructor releases and stops the threads.
        view.reset();
        QVERIFY(testing::waitForLoadThreads());
        // No event arrives after the view is gone.
        QCOMPARE(int(*events), before);
    }

    void closingTheWindowMidLoad()
    {
        // Enough files that the load is still running once three are shown,
        // however fast the decoders are: 4,000 names, links to 400 pictures,
        // each decoded again as the cache keeps none.
        testing::TempHome home;
        for (int i = 0; i < 400; ++i)
            QVERIFY(testing::makePicture(home.pictures() + u"/p%1.jpg"_s.arg(i), 300, 200));
        // Hard links: link returns 0 on success, and 3,600 more names share the 400 files.
        for (int i = 400; i < 4000; ++i)
            QCOMPARE(::link(QFile::encodeName(home.pictures() + u"/p%1.jpg"_s.arg(i % 400)).constData(),
                            QFile::encodeName(home.pictures() + u"/p%1.jpg"_s.arg(i)).constData()),
                     0);
        TThumbnailCache::Instance().Clear();
        TThumbnailCache::SetBudgetsForTesting(1, 1);
        // Restores the budgets even if a QVERIFY below returns early.
        const auto restore = qScopeGuard([] { TThumbnailCache::SetBudgetsForTesting(0, 0); });
        auto form = std::make_unique<TForm1>();
        form->show();
        // The wait below expects this selection to fill Thumbnails1.
        form->TreeView1->setCurrentItem(form->TreeView1->topLevelItem(0));
        QVERIFY(testing::waitUntil([&form] { return form->Thumbnails1->Count() >= 3; }));
        // Must still be loading at close, or closing mid-load is not covered.
        QVERIFY(form->Thumbnails1->IsLoading());
        form->close();
        form.reset();
        QVERIFY(testing::waitForLoadThreads());
    }

    // Loads of eight views at once, each started twice, on a pool of two
    // threads: no task may hold a thread while it waits for another task
    // of the same pool, or the pool fills with waiting tasks.
    void manyViewsOnASmallPoolAllFinish()
    {
        QThreadPool &pool = TThumbnails::LoadThreads();
        // Drains the pool before its thread count is changed.
        QVERIFY(pool.waitForDone(30000));
        const int threads = pool.maxThreadCount();
        pool.setMaxThreadCount(2);
        const auto restore = qScopeGuard([&] { pool.setMaxThreadCount(threads); });
        std::vector<std::unique_ptr<TLoggingView>> views;
        for (int v = 0; v < 8; ++v) {
            views.push_back(std::make_unique<TLoggingView>());
            views.back()->Files() = pictures(10 + v);
        }
        for (const auto &view : views)
            view->Execute();
        for (const auto &view : views)
            view->Execute(); // the first loads' tasks are still queued
        for (int v = 0; v < 8; ++v) {
            // 60 seconds, as sixteen loads share two threads.
            QVERIFY2(testing::waitForLoad(views[size_t(v)].get(), 60000), qPrintable(u"view %1"_s.arg(v)));
            QCOMPARE(views[size_t(v)]->FLog, expectedLog(10 + v));
            QCOMPARE(views[size_t(v)]->Count(), 10 + v);
        }
    }

    // Clear() during a load, from the host's event: the entries after it
    // are the files after, each with its own bitmap, also where a compact
    // form made for an entry before the Clear() arrives after it.
    void clearMidLoadKeepsEveryEntryItsOwn()
    {
        // Room for a few of the first entries as pixels, so that they are
        // given compact forms once the load goes over it.
        TBitmapList::SetPixelBudgetForTesting(6000);
        // Restores the budget even on an early return.
        const auto restore = qScopeGuard([] { TBitmapList::SetPixelBudgetForTesting(0); });
        const int n = int(FPictures.size());
        for (int round = 0; round < 24; ++round) {
            // clearAt runs through 1 to 12, each value twice across the 24 rounds.
            const int clearAt = 1 + round % 12;
            TLoggingView view;
            // Replaces the logging handler and calls Clear from inside the event for the
            // clearAt-th entry.
            view.SetOnLoadFile([&view, clearAt](QObject *, int32_t cnt) {
                if (cnt == clearAt)
                    view.Clear();
            });
            view.Files() = FPictures;
            view.Execute();
            QVERIFY(testing::waitForLoad(&view));
            QVERIFY(testing::waitForLoadThreads()); // the compact forms have come
            // Clear drops the first clearAt entries, e.g. clearAt 5 leaves 19 entries, p05 to p23.
            QCOMPARE(view.Count(), n - clearAt);
            for (int i = 0; i < view.Count(); ++i) {
                QCOMPARE(view.Captions().Text(size_t(i)), QFileInfo(FPictures[clearAt + i]).fileName());
                QVERIFY(view.Bitmap(i));
                // sizeOf(clearAt + i) shows the bitmap came from the entry's own file, not from a
                // cleared entry's compact form.
                QCOMPARE(view.Bitmap(i)->size(), sizeOf(clearAt + i));
            }
        }
    }

    // Views going away at every stage of their loads, emptied or not, some
    // of a descendant that does not call StopLoading(): none may leave a
    // loading thread inside freed memory (run under the sanitizers).
    void destroyingViewsMidLoadManyTimes()
    {
        // A descendant as hosts write them: no StopLoading().
        class TPlainDescendant : public TThumbnails {
        public:
            // Heap data that Repaint writes to, so a repaint reaching a destroyed descendant
            // touches freed memory, which the sanitizers report.
            std::vector<int> FOwnData = std::vector<int>(1000, 7);

        protected:
            void Repaint() override
            {
                FOwnData[0] += 1;
                TThumbnails::Repaint();
            }
        };
        QStringList many;
        for (int i = 0; i < 60; ++i)
            many << FPictures[i % FPictures.size()];
        for (int round = 0; round < 40; ++round) {
            std::unique_ptr<TThumbnails> view;
            if (round % 2 == 0)
                view = std::make_unique<TPlainDescendant>();
            else
                view = std::make_unique<TThumbnails>();
            view->Files() = many;
            view->Execute();
            // Waits for 0 to 6 entries, so views die at different points of their loads.
            const int entries = round % 7;
            QVERIFY(testing::waitUntil([&] { return view->Count() >= entries; }));
            // Every third round empties the view, and every fifth starts the load over, in all
            // combinations across 40 rounds.
            if (round % 3 == 0)
                view->Clear();
            if (round % 5 == 0)
                view->Execute();
            // Destroyed mid-load. The plain descendant has no StopLoading of its own.
            view.reset();
        }
        QVERIFY(testing::waitForLoadThreads());
    }

    void thumbnailSizeReloadsOnlyOnChange()
    {
        QTemporaryDir dir;
        QStringList files;
        for (int i = 0; i < 6; ++i) {
            files << dir.filePath(u"big%1.jpg"_s.arg(i));
            QVERIFY(testing::makePicture(files.last(), 400 + 40 * i, 300));
        }
        TLoggingView view;
        view.Files() = files;
        view.Execute();
        QVERIFY(testing::waitForLoad(&view));
        for (int i = 0; i < 6; ++i)
            QCOMPARE(view.Bitmap(i)->size(), QSize(100, 300 * 100 / (400 + 40 * i)));

        view.FLog.clear();
        // 100 is the current size, so no reload, no event and no repaint.
        view.SetThumbnailSize(100);
        QVERIFY(!view.IsLoading());
        QCOMPARE(view.Count(), 6);
        QCoreApplication::processEvents();
        QVERIFY(view.FLog.isEmpty());

        // A new size reloads at once: the entries empty and a load is running.
        view.SetThumbnailSize(150);
        QCOMPARE(view.ThumbnailSize(), 150);
        QCOMPARE(view.Count(), 0);
        QVERIFY(view.IsLoading());
        QVERIFY(testing::waitForLoad(&view));
        QCOMPARE(view.FLog, expectedLog(6));
        QCOMPARE(view.Count(), 6);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(view.Bitmap(i)->size(), QSize(150, 300 * 150 / (400 + 40 * i)));
    }

    void storedPropertiesStartNothing()
    {
        TLoggingView view;
        // The defaults.
        QCOMPARE(view.ThumbnailSize(), 100);
        QCOMPARE(view.InnerMargin(), 10);
        QCOMPARE(view.MinHeight(), 600.0f);
        QVERIFY(view.AutoSize());
        QVERIFY(view.Files().isEmpty());
        view.Files() = pictures(3);
        // None of these setters starts a load. SetThumbnailSize gets the unchanged 100.
        view.SetThumbnailSize(100);
        view.SetInnerMargin(4);
        view.SetMinHeight(50);
        view.SetAutoSize(false);
        QVERIFY(!view.IsLoading());
        QCoreApplication::processEvents();
        QVERIFY(view.FLog.isEmpty());
        QCOMPARE(view.Count(), 0);
    }

    void imageFileTest_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("image");
        QTest::newRow("upper JPG") << u"IMG_0001.JPG"_s << true;
        QTest::newRow("jpeg") << u"a.jpeg"_s << true;
        QTest::newRow("mixed TiFf") << u"scan.TiFf"_s << true;
        QTest::newRow("tif") << u"scan.tif"_s << true;
        QTest::newRow("png") << u"a.png"_s << true;
        QTest::newRow("bmp") << u"a.Bmp"_s << true;
        QTest::newRow("gif") << u"anim.gif"_s << false;
        QTest::newRow("no extension") << u"README"_s << false;
        // ".jpg" alone counts as an image, while "photo." does not.
        QTest::newRow("only the extension") << u".jpg"_s << true;
        QTest::newRow("dot at the end") << u"photo."_s << false;
        QTest::newRow("extension not last") << u"photo.jpg.txt"_s << false;
        QTest::newRow("two extensions") << u"photo.txt.jpg"_s << true;
        QTest::newRow("trailing blank") << u"photo.jpg "_s << false;
        QTest::newRow("full path") << u"/home/u/Pictures/x.png"_s << true;
        QTest::newRow("dot in folder name only") << u"/home/u/trip.jpg/readme"_s << false;
        QTest::newRow("dots in folder names") << u"/a.b/c.d/e.PNG"_s << true;
        QTest::newRow("japanese name") << u"/写真/夏.JPG"_s << true;
        QTest::newRow("empty") << QString() << false;
    }
    void imageFileTest()
    {
        QFETCH(QString, name);
        QFETCH(bool, image);
        QCOMPARE(TThumbnails::IsImageFile(name), image);
        // TForm1's own test must agree with the view's on every row.
        QCOMPARE(TForm1::IsImageFile(name), image); // the window's own copy agrees
    }

    void bothExtensionTablesHoldTheSameSix()
    {
        // Both tables hold the same six extensions in different orders, and each order is pinned.
        QStringList view(TThumbnails::ImageExts.begin(), TThumbnails::ImageExts.end());
        QStringList form(TForm1::ImageExts.begin(), TForm1::ImageExts.end());
        QCOMPARE(form, (QStringList{u".jpg"_s, u".jpeg"_s, u".png"_s, u".bmp"_s, u".tif"_s, u".tiff"_s}));
        QCOMPARE(view, (QStringList{u".jpg"_s, u".jpeg"_s, u".png"_s, u".tif"_s, u".tiff"_s, u".bmp"_s}));
    }
};

FOTRA_TEST_MAIN(TestLoader)
#include "tst_loader.moc"
