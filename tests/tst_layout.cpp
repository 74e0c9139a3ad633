// Thumbnails flowing into rows: the layout pass, what a paint draws and where
// the captions go, and how the rows follow the width of the scroll box.
#include "CaptionLabel.h"
#include "TestSupport.h"
#include "Thumbnails.h"
#include "Unit1.h"
#include "native_path.h"
#include "vert_scroll_box.h"

#include <QPainter>
#include <QScrollBar>
#include <QSet>

#include <deque>
#include <memory>

using SizeList = QList<QSize>;
using RectList = QList<QRectF>;

namespace {

// A bitmap that takes the place of the earliest one freed, as an allocator is
// free to do: the bitmaps of a reload stand where those of the last load
// stood, each where the one of its index stood.
class TRecycledImage : public QImage {
public:
    using QImage::QImage;
    static void *operator new(size_t size)
    {
        if (Places().empty())
            return ::operator new(size);
        void *place = Places().front();
        Places().pop_front();
        return place;
    }
    static void operator delete(void *place) { Places().push_back(place); }
    // Gives back the places freed so far, so that the next bitmaps stand
    // where the ones freed from now on stood.
    static void ForgetPlaces()
    {
        for (void *place : Places())
            ::operator delete(place);
        Places().clear();
    }

private:
    static std::deque<void *> &Places()
    {
        static std::deque<void *> &places = *new std::deque<void *>; // kept, so no leak at exit
        return places;
    }
};

// A view whose entries are put in directly, as a load would append them.
class TFixedThumbnails : public TThumbnails {
public:
    using TThumbnails::TThumbnails;

    // An empty size stands for a file that gave no thumbnail.
    void PutBitmap(QSize size, QColor color = QColor(90, 160, 60))
    {
        if (size.isEmpty()) {
            FBmps.push_back(nullptr);
            return;
        }
        std::unique_ptr<QImage> bmp(new TRecycledImage(size, QImage::Format_ARGB32_Premultiplied));
        bmp->fill(color);
        FBmps.push_back(std::move(bmp));
    }
    void PutCaption(const QString &text)
    {
        FLabels.push_back(text);
    }
    void Put(QSize size, QColor color = QColor(90, 160, 60), const QString &text = {})
    {
        PutBitmap(size, color);
        PutCaption(text);
    }
};

QRectF toQRectF(const TRectF &r) { return QRectF(QPointF(r.Left, r.Top), QPointF(r.Right, r.Bottom)); }

using testing::colourName;
using testing::nearColour;

// The paint the platform would run next, now.
void paintNow(QWidget *view)
{
    view->repaint();
    QCoreApplication::processEvents();
}

// Pixels of a picture made by testing::makePicture: body and corner colours.
const QColor Body(40, 140, 200);

struct Picture {
    QString name;
    QSize size;
};

TForm1 *selectPictures(TForm1 &form)
{
    form.TreeView1->setCurrentItem(form.TreeView1->topLevelItem(0));
    return &form;
}

// An empty view of 480 x 300 in a shown 500 x 300 scroll box, painted once;
// null when the box is never exposed.
TFixedThumbnails *showInBox(platform::VertScrollBox &box)
{
    box.resize(500, 300);
    auto *view = new TFixedThumbnails;
    view->SetMinHeight(300);
    view->resize(480, 300);
    box.setWidget(view);
    box.show();
    if (!QTest::qWaitForWindowExposed(&box))
        return nullptr;
    paintNow(view);
    return view;
}

// Shows the window, selects the Pictures root and waits until its load is painted.
bool showLoadAndPaintPictures(TForm1 &form)
{
    if (!testing::showAndLoadPictures(form))
        return false;
    paintNow(form.Thumbnails1);
    return true;
}

// Empty when every entry of the view is laid out and captioned at its own
// bitmap's logical size, 1:1; otherwise the first entry that is not.
QString entryAtOtherSize(TThumbnails *view)
{
    const std::vector<TRectF> rects = view->CalcThumbRects();
    if (int(rects.size()) != view->Count())
        return QStringLiteral("%1 rectangles for %2 entries").arg(rects.size()).arg(view->Count());
    for (int i = 0; i < view->Count(); ++i) {
        const QImage *bmp = view->Bitmap(i);
        if (!bmp)
            return QStringLiteral("entry %1 has no bitmap").arg(i);
        const QSizeF own = bmp->deviceIndependentSize();
        const QRectF r = toQRectF(rects[size_t(i)]);
        const QRect caption = view->Caption(i)->geometry();
        if (r.size() != own || caption.topLeft() != r.topLeft().toPoint() || caption.width() != own.width())
            return QStringLiteral("entry %1: bitmap %2x%3, laid out %4x%5, caption %6 wide")
                .arg(i)
                .arg(own.width())
                .arg(own.height())
                .arg(r.width())
                .arg(r.height())
                .arg(caption.width());
    }
    return {};
}

} // namespace

class TestLayout : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void calcThumbRects_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("margin");
        QTest::addColumn<SizeList>("sizes");
        QTest::addColumn<bool>("autoSize");
        QTest::addColumn<float>("minHeight");
        QTest::addColumn<RectList>("rects"); // an empty one for an entry without bitmap
        QTest::addColumn<int>("height");

        const QSize sq(100, 100);
        QTest::newRow("737: six in a row, the seventh opens row two")
            << 737 << 10
            << SizeList{{100, 75}, {100, 80}, {100, 95}, {100, 60}, {100, 70}, {100, 90}, {100, 50}} << true << 0.0f
            << RectList{{10, 10, 100, 75},  {120, 10, 100, 80}, {230, 10, 100, 95}, {340, 10, 100, 60},
                        {450, 10, 100, 70}, {560, 10, 100, 90}, {10, 115, 100, 50}}
            << 175;
        QTest::newRow("100x75 beside 100x100 make a 100-high row")
            << 300 << 10 << SizeList{{100, 75}, sq, {100, 50}} << true << 0.0f
            << RectList{{10, 10, 100, 75}, {120, 10, 100, 100}, {10, 120, 100, 50}} << 180;
        QTest::newRow("200: one per row, content 340")
            << 200 << 10 << SizeList{sq, sq, sq} << true << 0.0f
            << RectList{{10, 10, 100, 100}, {10, 120, 100, 100}, {10, 230, 100, 100}} << 340;
        QTest::newRow("200: a tie with MinHeight")
            << 200 << 10 << SizeList{sq, sq, sq} << true << 340.0f
            << RectList{{10, 10, 100, 100}, {10, 120, 100, 100}, {10, 230, 100, 100}} << 340;
        QTest::newRow("200: MinHeight above the content")
            << 200 << 10 << SizeList{sq, sq, sq} << true << 531.0f
            << RectList{{10, 10, 100, 100}, {10, 120, 100, 100}, {10, 230, 100, 100}} << 531;
        QTest::newRow("AutoSize off leaves the height alone")
            << 200 << 10 << SizeList{sq, sq, sq} << false << 531.0f
            << RectList{{10, 10, 100, 100}, {10, 120, 100, 100}, {10, 230, 100, 100}} << 77;
        QTest::newRow("exactly X + w + margin does not fit")
            << 230 << 10 << SizeList{sq, sq} << true << 0.0f << RectList{{10, 10, 100, 100}, {10, 120, 100, 100}}
            << 230;
        QTest::newRow("one unit more fits") << 231 << 10 << SizeList{sq, sq} << true << 0.0f
                                            << RectList{{10, 10, 100, 100}, {120, 10, 100, 100}} << 120;
        QTest::newRow("wider than the view: first in its row, sticks out")
            << 200 << 10 << SizeList{{300, 100}, {50, 40}} << true << 0.0f
            << RectList{{10, 10, 300, 100}, {10, 120, 50, 40}} << 170;
        QTest::newRow("wider than the view after a small one")
            << 200 << 10 << SizeList{{50, 40}, {300, 100}, {50, 40}} << true << 0.0f
            << RectList{{10, 10, 50, 40}, {10, 60, 300, 100}, {10, 170, 50, 40}} << 220;
        QTest::newRow("margin 5") << 737 << 5 << SizeList{sq, sq, sq, sq, sq, sq, sq} << true << 0.0f
                                  << RectList{{5, 5, 100, 100},   {110, 5, 100, 100}, {215, 5, 100, 100},
                                              {320, 5, 100, 100}, {425, 5, 100, 100}, {530, 5, 100, 100},
                                              {5, 110, 100, 100}}
                                  << 215;
        QTest::newRow("no thumbnails: twice the margin") << 737 << 10 << SizeList{} << true << 0.0f << RectList{}
                                                         << 20;
        QTest::newRow("no thumbnails: MinHeight") << 737 << 10 << SizeList{} << true << 531.0f << RectList{} << 531;
        QTest::newRow("no thumbnails: a margin larger than MinHeight")
            << 737 << 300 << SizeList{} << true << 531.0f << RectList{} << 600;
        QTest::newRow("entries without bitmap take no room")
            << 200 << 10 << SizeList{sq, QSize(), sq, QSize()} << true << 0.0f
            << RectList{{10, 10, 100, 100}, {}, {10, 120, 100, 100}, {}} << 230;
        QTest::newRow("an entry without bitmap does not open the first row")
            << 737 << 10 << SizeList{QSize(), sq, QSize(), sq} << true << 0.0f
            << RectList{{}, {10, 10, 100, 100}, {}, {120, 10, 100, 100}} << 120;
    }

    void calcThumbRects()
    {
        QFETCH(int, width);
        QFETCH(int, margin);
        QFETCH(SizeList, sizes);
        QFETCH(bool, autoSize);
        QFETCH(float, minHeight);
        QFETCH(RectList, rects);
        QFETCH(int, height);

        TFixedThumbnails view;
        view.resize(width, 77);
        view.SetInnerMargin(margin);
        view.SetAutoSize(autoSize);
        view.SetMinHeight(minHeight);
        for (const QSize &s : sizes)
            view.Put(s);

        const std::vector<TRectF> got = view.CalcThumbRects();
        QCOMPARE(int(got.size()), int(rects.size()));
        for (int i = 0; i < rects.size(); ++i) {
            if (rects[i].isEmpty()) {
                QVERIFY2(got[size_t(i)].IsEmpty(), qPrintable(QString::number(i)));
                continue;
            }
            QCOMPARE(toQRectF(got[size_t(i)]), rects[i]);
        }
        QCOMPARE(view.height(), height); // at once, not at some later paint
        QCOMPARE(view.width(), width);

        // The same entries laid out as a load appends them, with a layout
        // after each, once another width or margin was laid out first; or
        // all at once after as many other entries were.
        for (const QString &before : {QStringLiteral("entries"), QStringLiteral("width"), QStringLiteral("margin")}) {
            TFixedThumbnails grown;
            grown.resize(before == "width" ? width + 37 : width, 77);
            grown.SetInnerMargin(before == "margin" ? margin + 3 : margin);
            grown.SetAutoSize(autoSize);
            grown.SetMinHeight(minHeight);
            if (before == "entries") {
                for (qsizetype i = sizes.size(); i-- > 0;)
                    grown.Put(sizes[i].transposed());
                grown.CalcThumbRects();
                grown.Clear();
            }
            // After other entries, all come at once, as many as there were.
            for (const QSize &s : sizes) {
                grown.Put(s);
                if (before != "entries")
                    grown.CalcThumbRects();
            }
            grown.resize(width, grown.height());
            grown.SetInnerMargin(margin);
            const std::vector<TRectF> again = grown.CalcThumbRects();
            QCOMPARE(int(again.size()), int(got.size()));
            for (size_t i = 0; i < got.size(); ++i)
                QVERIFY2(toQRectF(again[i]) == toQRectF(got[i]) && again[i].IsEmpty() == got[i].IsEmpty(),
                         qPrintable(QStringLiteral("entry %1 after other %2").arg(i).arg(before)));
            QCOMPARE(grown.height(), height);
        }
    }

    // After a real load: each thumbnail where the layout puts it, 1:1, and its
    // caption over its top edge.
    void paintsThumbnailsAndCaptionsWhereTheLayoutPutsThem()
    {
        testing::TempHome home;
        const QString longName = QStringLiteral("a_caption_far_too_long_for_one_hundred_units.png");
        const QList<Picture> pictures{
            {"square.png", {300, 300}},  {"wide.png", {400, 200}},   {"tall.png", {160, 320}},
            {"photo.jpg", {800, 600}},   {"upright.png", {300, 400}}, {"icon.png", {64, 48}},
            {longName, {200, 200}},      {"band.bmp", {400, 100}},    {"portrait.tif", {240, 320}},
            {"last.png", {100, 100}},
        };
        for (const Picture &p : pictures)
            QVERIFY(testing::makePicture(home.pictures() + "/" + p.name, p.size.width(), p.size.height()));

        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        TThumbnails *view = selectPictures(form)->Thumbnails1;
        QVERIFY(testing::waitForLoad(view));
        paintNow(view);
        QCOMPARE(view->Count(), pictures.size());

        const std::vector<TRectF> rects = view->CalcThumbRects();
        const QImage shot = view->grab().toImage();
        QCOMPARE(shot.size(), view->size());
        const QRgb background = shot.pixel(2, 2); // inside the margin: never drawn on
        for (QColor c : {Body, QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue), QColor(Qt::yellow)})
            QVERIFY(!nearColour(background, c, 40));

        bool twoRows = false;
        for (int i = 0; i < view->Count(); ++i) {
            const QString name = platform::lastComponent(view->Files().at(i));
            const QImage *bmp = view->Bitmap(i);
            QVERIFY2(bmp, qPrintable(name));
            const QRectF r = toQRectF(rects[size_t(i)]);
            const int w = qRound(bmp->deviceIndependentSize().width());
            const int h = qRound(bmp->deviceIndependentSize().height());
            QCOMPARE(r.size(), QSizeF(w, h)); // drawn 1:1
            twoRows = twoRows || r.top() > 10;

            // Corners of the picture, away from their edges and below the caption.
            const int L = int(r.left()), T = int(r.top()), R = int(r.right()) - 1, B = int(r.bottom()) - 1;
            const int qx = w / 8, qy = h / 8;
            struct Sample {
                QPoint at;
                QColor colour;
            };
            QList<Sample> samples{{{L + w / 2, T + h / 2}, Body},
                                  {{L + qx, B - qy}, Qt::blue},
                                  {{R - qx, B - qy}, Qt::yellow}};
            if (h / 4 >= 22)
                samples += {{{L + qx, T + 19}, Qt::red}, {{R - qx, T + 19}, Qt::green}};
            for (const Sample &s : samples) {
                const QRgb got = shot.pixel(s.at);
                QVERIFY2(nearColour(got, s.colour, 40), qPrintable(QStringLiteral("%1 at (%2,%3): %4, want %5")
                                                                 .arg(name)
                                                                 .arg(s.at.x())
                                                                 .arg(s.at.y())
                                                                 .arg(colourName(got), colourName(s.colour))));
            }
            // Nothing outside the thumbnail: the pixel left of it is in the margin.
            QCOMPARE(colourName(shot.pixel(L - 3, T + h / 2)), colourName(background));

            TCaptionLabel *caption = view->Caption(i);
            QVERIFY(caption);
            QVERIFY(caption->isVisible());
            QCOMPARE(caption->geometry(), QRect(L, T, w, TCaptionLabel::DefaultHeight));
            QCOMPARE(caption->text(), name);
            QVERIFY(caption->font().bold());
            QVERIFY(caption->wordWrap() == false);
            const QString shown = caption->ShownText();
            if (caption->fontMetrics().horizontalAdvance(name) > w) {
                QVERIFY2(shown.size() < name.size() && shown.endsWith(QChar(0x2026)), qPrintable(shown));
                QVERIFY(name.startsWith(shown.chopped(1)));
                QVERIFY(caption->fontMetrics().horizontalAdvance(shown) <= w);
            } else {
                QCOMPARE(shown, name);
            }
            // The caption's ink, in the grab of the view, is Indianred.
            int ink = 0;
            for (int y = T; y < T + TCaptionLabel::DefaultHeight; ++y)
                for (int x = L; x < L + w; ++x)
                    ink += nearColour(shot.pixel(x, y), QColor::fromRgba(TCaptionLabel::FontColor), 6);
            QVERIFY2(ink >= 5, qPrintable(name));
        }
        QVERIFY(twoRows);
        const int longIndex = int(view->Files().indexOf(home.pictures() + "/" + longName));
        QVERIFY(longIndex >= 0);
        QVERIFY(view->Caption(longIndex)->ShownText() != longName);
    }

    // The caption draws its own colour and weight, whatever the style says.
    void captionIsBoldIndianred()
    {
        TFixedThumbnails view;
        view.resize(400, 200);
        view.Put({200, 100}, Qt::black, QStringLiteral("WWW mmm.png"));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        paintNow(&view);
        TCaptionLabel *caption = view.Caption(0);
        QCOMPARE(caption->size(), QSize(200, 17));

        const QImage bold = caption->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        int boldInk = 0, opaque = 0;
        for (int y = 0; y < bold.height(); ++y)
            for (int x = 0; x < bold.width(); ++x) {
                const QRgb p = bold.pixel(x, y);
                boldInk += qAlpha(p);
                if (qAlpha(p) == 255) {
                    ++opaque;
                    QCOMPARE(colourName(p), colourName(TCaptionLabel::FontColor));
                }
            }
        QVERIFY(opaque > 0);

        QImage regular(bold.size(), QImage::Format_ARGB32);
        regular.fill(Qt::transparent);
        {
            QPainter p(&regular);
            QFont f = caption->font();
            f.setBold(false);
            p.setFont(f);
            p.setPen(Qt::black);
            p.drawText(regular.rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption->text());
        }
        int regularInk = 0;
        for (int y = 0; y < regular.height(); ++y)
            for (int x = 0; x < regular.width(); ++x)
                regularInk += qAlpha(regular.pixel(x, y));
        QVERIFY2(boldInk > regularInk * 11 / 10, qPrintable(QStringLiteral("%1 vs %2").arg(boldInk).arg(regularInk)));
    }

    // While a bitmap waits for its caption, a paint draws no thumbnail at all;
    // the next paint, with the lists even again, draws all of them.
    void paintWithListsOfDifferentLengthDrawsNothing()
    {
        platform::VertScrollBox box;
        TFixedThumbnails *view = showInBox(box);
        QVERIFY(view);
        const QImage empty = view->grab().toImage();

        const QList<QColor> colours{QColor(220, 40, 40), QColor(40, 200, 40), QColor(240, 220, 30),
                                    QColor(200, 60, 220)};
        for (int i = 0; i < 3; ++i)
            view->Put({100, 80}, colours[i], QStringLiteral("p%1.png").arg(i));
        paintNow(view);
        auto drawn = [&](const QImage &shot, int i) {
            // Below the caption band, so only the thumbnail can be there.
            const QPoint at(10 + 110 * i + 50, 10 + 50);
            return nearColour(shot.pixel(at), colours[i], 2);
        };
        {
            const QImage shot = view->grab().toImage();
            for (int i = 0; i < 3; ++i)
                QVERIFY(drawn(shot, i));
        }

        view->PutBitmap({100, 80}, colours[3]); // its caption is not there yet
        paintNow(view);
        {
            const QImage shot = view->grab().toImage();
            QCOMPARE(shot.size(), empty.size());
            QList<QRect> captions;
            for (int i = 0; i < 3; ++i)
                captions += view->Caption(i)->geometry();
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x) {
                    if (std::any_of(captions.begin(), captions.end(), [&](const QRect &c) { return c.contains(x, y); }))
                        continue;
                    if (shot.pixel(x, y) != empty.pixel(x, y))
                        QFAIL(qPrintable(QStringLiteral("drawn at (%1,%2)").arg(x).arg(y)));
                }
        }

        view->PutCaption(QStringLiteral("p3.png"));
        paintNow(view);
        const QImage shot = view->grab().toImage();
        for (int i = 0; i < 4; ++i)
            QVERIFY2(drawn(shot, i), qPrintable(QString::number(i)));
        QCOMPARE(view->Caption(3)->geometry(), QRect(340, 10, 100, 17));
        QVERIFY(view->Caption(3)->isVisible());
        QVERIFY(!view->IsLoading()); // a skipped paint is no failed paint
    }

    // The view keeps the viewport's width and at least MinHeight; the rows
    // follow at the next paint, and the box scrolls over all of them.
    void followsTheWidthOfTheScrollBox_data()
    {
        QTest::addColumn<int>("boxWidth");
        QTest::addColumn<int>("boxHeight");
        QTest::newRow("wide") << 1200 << 400;
        QTest::newRow("stored") << 749 << 531;
        QTest::newRow("narrow") << 420 << 531;
        QTest::newRow("one per row") << 200 << 300;
        QTest::newRow("low box") << 749 << 150;
    }

    void followsTheWidthOfTheScrollBox()
    {
        QFETCH(int, boxWidth);
        QFETCH(int, boxHeight);
        platform::VertScrollBox box;
        box.resize(749, 531);
        auto *view = new TFixedThumbnails;
        view->SetMinHeight(531);
        view->resize(737, 531);
        box.setWidget(view);
        for (int i = 0; i < 23; ++i)
            view->Put({100, 60 + (i * 7) % 40}, QColor(30, 120 + i * 5, 90), QStringLiteral("n%1.png").arg(i));
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        paintNow(view);

        box.resize(boxWidth, boxHeight);
        QCoreApplication::processEvents();
        QCOMPARE(view->width(), box.viewport()->width());
        paintNow(view);
        QCOMPARE(view->width(), box.viewport()->width());

        // Captions sit on the rows of the current width; the height holds them all.
        const std::vector<TRectF> rects = view->CalcThumbRects();
        float bottom = 0;
        for (int i = 0; i < view->Count(); ++i) {
            const TRectF &r = rects[size_t(i)];
            QCOMPARE(view->Caption(i)->pos(), QPoint(int(r.Left), int(r.Top)));
            QVERIFY(r.Left == 10 || r.Right + 10 < view->width());
            bottom = qMax(bottom, r.Bottom);
        }
        QVERIFY(view->height() >= 531);
        QCOMPARE(view->height(), qMax(531, int(bottom) + 10));
        QCOMPARE(box.verticalScrollBar()->maximum(), view->height() - box.viewport()->height());
    }

    // Re-flow after a resize of the real window keeps every thumbnail: no
    // event, no new bitmap, no load.
    void resizingTheWindowReflowsWithoutReload()
    {
        testing::TempHome home;
        for (int i = 0; i < 16; ++i)
            QVERIFY(testing::makePicture(home.pictures() + QStringLiteral("/r%1.png").arg(i), 200, 150 + 10 * (i % 5)));
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        TThumbnails *view = selectPictures(form)->Thumbnails1;
        QVERIFY(testing::waitForLoad(view));
        paintNow(view);
        QCOMPARE(view->Count(), 16);

        int events = 0;
        const TPageCountEvent host = view->OnLoadFile();
        view->SetOnLoadFile([&](QObject *sender, int32_t cnt) {
            ++events;
            host(sender, cnt);
        });
        QList<const QImage *> bitmaps;
        QList<TCaptionLabel *> captions;
        for (int i = 0; i < view->Count(); ++i) {
            bitmaps += view->Bitmap(i);
            captions += view->Caption(i);
        }
        const float minHeight = view->MinHeight();
        const QScrollBar *bar = form.FramedVertScrollBox1->verticalScrollBar();
        const QWidget *viewport = form.FramedVertScrollBox1->viewport();

        int rowsBefore = 0;
        for (const QSize size : {QSize(800, 673), QSize(1400, 673), QSize(1046, 673), QSize(1046, 400)}) {
            form.resize(size.width(), size.height() + form.MainMenu1->sizeHint().height());
            QCoreApplication::processEvents();
            paintNow(view);
            QCOMPARE(view->width(), viewport->width());
            const std::vector<TRectF> rects = view->CalcThumbRects();
            QSet<float> rows;
            float bottom = 0;
            for (int i = 0; i < view->Count(); ++i) {
                const TRectF &r = rects[size_t(i)];
                QCOMPARE(view->Caption(i)->geometry(), QRect(int(r.Left), int(r.Top), int(r.Right - r.Left), 17));
                QVERIFY(r.Left == 10 || r.Right + 10 < view->width());
                rows.insert(r.Top);
                bottom = qMax(bottom, r.Bottom);
            }
            if (size.width() == 800)
                rowsBefore = int(rows.size());
            if (size.width() == 1400)
                QVERIFY(int(rows.size()) < rowsBefore); // wider, fewer rows
            QVERIFY(float(view->height()) >= minHeight);
            QCOMPARE(view->height(), qMax(qCeil(minHeight), int(bottom) + 10));
            QCOMPARE(bar->maximum(), qMax(0, view->height() - viewport->height()));
        }
        QCOMPARE(events, 0);
        QVERIFY(!view->IsLoading());
        QCOMPARE(view->Count(), 16);
        for (int i = 0; i < view->Count(); ++i) {
            QCOMPARE(view->Bitmap(i), bitmaps[i]);
            QCOMPARE(view->Caption(i), captions[i]);
        }
    }

    // A folder taller than the box: the bar reaches the last row, which then
    // shows at the bottom of the viewport.
    void scrollsThroughEveryRow()
    {
        testing::TempHome home;
        const int n = 64;
        QVERIFY(testing::makeNumberedPictures(home.pictures(), n, QSize(200, 150)));
        TForm1 form;
        QVERIFY(showLoadAndPaintPictures(form));
        TThumbnails *view = form.Thumbnails1;
        QCOMPARE(view->Count(), n);

        QScrollBar *bar = form.FramedVertScrollBox1->verticalScrollBar();
        QWidget *viewport = form.FramedVertScrollBox1->viewport();
        QVERIFY(view->height() > viewport->height());
        QCOMPARE(bar->maximum(), view->height() - viewport->height());
        QCOMPARE(bar->value(), 0);

        const std::vector<TRectF> rects = view->CalcThumbRects();
        QList<float> rowTops;
        for (const TRectF &r : rects)
            if (rowTops.isEmpty() || rowTops.last() != r.Top)
                rowTops += r.Top;
        QVERIFY(rowTops.size() >= 8);
        QCOMPARE(view->height(), int(rects.back().Bottom) + 10);

        // Every row can be brought to the top of the viewport, or, for the
        // last ones, into it with the bar at its end; there it is drawn.
        for (int i = 0; i < n; i += 5) {
            const TRectF &r = rects[size_t(i)];
            bar->setValue(int(r.Top) - 10);
            QCoreApplication::processEvents();
            paintNow(view);
            const QPoint centre = view->mapTo(viewport, QPoint(int(r.Left) + 50, int(r.Top) + 37));
            QVERIFY2(viewport->rect().contains(centre), qPrintable(QString::number(i)));
            const QImage shot = viewport->grab().toImage();
            QVERIFY2(nearColour(shot.pixel(centre), Body, 30), qPrintable(colourName(shot.pixel(centre))));
        }
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
        const QRect last = view->Caption(n - 1)->geometry().translated(view->pos());
        QCOMPARE(last.top() + 75 + 10, viewport->height()); // the last row ends the view
    }

    // Only the captions near the visible part are shown (thousands of shown
    // child widgets make every paint walk them all); scrolling anywhere shows
    // the captions there, drawn over their thumbnails.
    void captionsShowWhereverTheBoxIsScrolled()
    {
        testing::TempHome home;
        const int n = 200;
        QVERIFY(testing::makeNumberedPictures(home.pictures(), n, QSize(100, 75)));
        TForm1 form;
        QVERIFY(showLoadAndPaintPictures(form));
        TThumbnails *view = form.Thumbnails1;
        QCOMPARE(view->Count(), n);
        QScrollBar *bar = form.FramedVertScrollBox1->verticalScrollBar();
        QWidget *viewport = form.FramedVertScrollBox1->viewport();
        QVERIFY(view->height() > 4 * viewport->height());

        const auto captionInk = [&](int i) {
            const QRect r = view->Caption(i)->geometry().translated(view->pos()).intersected(viewport->rect());
            const QImage shot = viewport->grab().toImage();
            int ink = 0;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    ink += nearColour(shot.pixel(x, y), QColor::fromRgba(TCaptionLabel::FontColor), 40) ? 1 : 0;
            return ink;
        };
        QVERIFY(view->Caption(0)->isVisible());
        QVERIFY(captionInk(0) > 0);
        QVERIFY(!view->Caption(n - 1)->isVisible());

        for (int value : {bar->maximum() / 2, bar->maximum(), 0}) {
            bar->setValue(value);
            QCoreApplication::processEvents();
            paintNow(view);
            for (int i = 0; i < n; ++i) {
                const QRect onViewport = view->Caption(i)->geometry().translated(view->pos());
                if (!viewport->rect().contains(onViewport))
                    continue;
                QVERIFY2(view->Caption(i)->isVisible(), qPrintable(QStringLiteral("caption %1 at %2").arg(i).arg(value)));
                QVERIFY2(captionInk(i) > 0, qPrintable(QStringLiteral("caption %1 at %2").arg(i).arg(value)));
            }
        }
        QVERIFY(!view->Caption(n - 1)->isVisible());
    }

    // A long folder holds labels only near the visible part; wherever the box
    // is scrolled, each caption on screen is shown with its own entry's text
    // at its own place, though labels pass from entry to entry.
    void captionLabelsAreHeldOnlyNearTheView()
    {
        platform::VertScrollBox box;
        TFixedThumbnails *view = showInBox(box);
        QVERIFY(view);
        const int n = 3000;
        const auto text = [](int i) { return i % 11 == 5 ? QString() : QStringLiteral("entry %1").arg(i); };
        for (int i = 0; i < n; ++i)
            view->Put(i % 7 == 3 ? QSize() : QSize(100, 75), QColor(90, 160, 60), text(i));
        paintNow(view);
        QWidget *viewport = box.viewport();
        QScrollBar *bar = box.verticalScrollBar();
        const std::vector<TRectF> rects = view->CalcThumbRects();
        const TCaptionList &captions = view->Captions();

        const auto check = [&](int value) {
            bar->setValue(value);
            QCoreApplication::processEvents();
            paintNow(view);
            const QRect visible(0, bar->value(), viewport->width(), viewport->height());
            const QRect band = visible.adjusted(0, -visible.height(), 0, visible.height());
            int inBand = 0, onScreen = 0;
            QSet<const QWidget *> captionsOnScreen;
            for (int i = 0; i < n; ++i) {
                const TRectF &r = rects[size_t(i)];
                const QRect place(int(r.Left), int(r.Top), int(r.Right - r.Left), TCaptionLabel::DefaultHeight);
                inBand += band.intersects(place.adjusted(0, 0, 0, 75)) ? 1 : 0;
                if (r.IsEmpty() || text(i).isEmpty() || !visible.intersects(place))
                    continue;
                ++onScreen;
                const TCaptionLabel *label = captions.HeldLabel(size_t(i));
                QVERIFY2(label && label->isVisible(), qPrintable(QStringLiteral("entry %1 at %2").arg(i).arg(value)));
                QCOMPARE(label->text(), text(i));
                QCOMPARE(label->geometry(), place);
                captionsOnScreen.insert(label);
            }
            QVERIFY(onScreen > 0);
            // Spare labels are out of sight, whether hidden or not.
            for (const TCaptionLabel *l : view->findChildren<TCaptionLabel *>())
                QVERIFY2(!l->isVisible() || !l->geometry().intersects(visible) || captionsOnScreen.contains(l),
                         qPrintable(QStringLiteral("\"%1\" at %2 at %3").arg(l->text()).arg(value).arg(l->y())));
            QVERIFY2(int(captions.HeldCount()) <= inBand, qPrintable(QStringLiteral("%1 held, %2 near").arg(captions.HeldCount()).arg(inBand)));
            QCOMPARE(int(view->findChildren<TCaptionLabel *>().size()), int(captions.HeldCount() + captions.SpareCount()));
        };
        for (int value : {0, bar->maximum() / 2, bar->maximum(), bar->maximum() / 3, bar->maximum() / 3 + 40, 0}) {
            check(value);
            if (QTest::currentTestFailed())
                return;
        }

        // Once there are labels enough, jumping shows no label widget anew:
        // under X11 each show asks the server where the pointer is.
        struct TShowCounter : QObject {
            int shows = 0;
            bool eventFilter(QObject *o, QEvent *e) override
            {
                if (e->type() == QEvent::Show && qobject_cast<TCaptionLabel *>(o))
                    ++shows;
                return false;
            }
        } counter;
        qApp->installEventFilter(&counter);
        for (int value : {bar->maximum() / 4, bar->maximum() * 3 / 4, bar->maximum() / 4 + 150, bar->maximum(), 0}) {
            check(value);
            if (QTest::currentTestFailed())
                return;
        }
        qApp->removeEventFilter(&counter);
        QCOMPARE(counter.shows, 0);

        // Asked for, a far caption gets a label at its place, hidden; the
        // next paint lets it go.
        const int far = n - 2;
        const TCaptionLabel *label = view->Caption(far);
        QVERIFY(label);
        QCOMPARE(label->text(), text(far));
        QCOMPARE(label->pos(), QPoint(int(rects[size_t(far)].Left), int(rects[size_t(far)].Top)));
        QVERIFY(label->isHidden());
        paintNow(view);
        QVERIFY(!captions.HeldLabel(size_t(far)));

        // Labels of entries that stay near stay theirs while scrolling.
        const TCaptionLabel *first = captions.HeldLabel(0);
        QVERIFY(first);
        bar->setValue(30);
        QCoreApplication::processEvents();
        paintNow(view);
        QCOMPARE(captions.HeldLabel(0), first);

        // Emptied, the view parks its labels out of sight. The next list,
        // coming a few entries per paint as a load brings it, takes them
        // rather than new ones, each with its own text at its own place.
        box.resize(1000, 700);
        QCoreApplication::processEvents();
        paintNow(view);
        const size_t heldBefore = captions.HeldCount();
        QVERIFY2(heldBefore > 64, qPrintable(QString::number(heldBefore))); // more than spares kept anyway
        // A folder of one in between, as when the user looks elsewhere.
        view->Clear();
        view->Put(QSize(100, 75), QColor(60, 90, 160), QStringLiteral("between"));
        paintNow(view);
        view->Clear();
        paintNow(view);
        QCOMPARE(captions.HeldCount(), size_t(0));
        const QList<TCaptionLabel *> spares = view->findChildren<TCaptionLabel *>();
        QCOMPARE(size_t(spares.size()), captions.SpareCount());
        QCOMPARE(captions.SpareCount(), heldBefore);
        for (const TCaptionLabel *l : spares)
            QVERIFY2(!l->isVisible() || !l->geometry().intersects(view->rect()), qPrintable(l->text()));
        const int next = 400;
        for (int i = 0; i < next; ++i) {
            view->Put(QSize(100, 75), QColor(60, 90, 160), QStringLiteral("next %1").arg(i));
            if (i % 5 == 4)
                paintNow(view);
        }
        const std::vector<TRectF> nextRects = view->CalcThumbRects();
        const QRect visible(0, bar->value(), viewport->width(), viewport->height());
        int onScreen = 0;
        for (int i = 0; i < next; ++i) {
            const TRectF &r = nextRects[size_t(i)];
            const QRect place(int(r.Left), int(r.Top), int(r.Right - r.Left), TCaptionLabel::DefaultHeight);
            if (!visible.intersects(place))
                continue;
            ++onScreen;
            const TCaptionLabel *reused = captions.HeldLabel(size_t(i));
            QVERIFY2(reused && reused->isVisible(), qPrintable(QString::number(i)));
            QCOMPARE(reused->text(), QStringLiteral("next %1").arg(i));
            QCOMPARE(reused->geometry(), place);
        }
        QVERIFY(onScreen > 0);
        // New labels only for what the last list did not hold.
        qsizetype made = 0;
        for (TCaptionLabel *l : view->findChildren<TCaptionLabel *>())
            made += spares.contains(l) ? 0 : 1;
        const size_t held = captions.HeldCount();
        QVERIFY2(size_t(made) <= (held > heldBefore ? held - heldBefore : 0),
                 qPrintable(QStringLiteral("%1 new, %2 held before, %3 now").arg(made).arg(heldBefore).arg(held)));
        QCOMPARE(int(view->findChildren<TCaptionLabel *>().size()), int(captions.HeldCount() + captions.SpareCount()));
    }

    // Entries without a bitmap paint like the rest and start no load.
    void entriesWithoutBitmapStartNoReload()
    {
        testing::TempHome home;
        testing::MessageCapture messages;
        QVERIFY(testing::makePicture(home.pictures() + "/a.png", 200, 200));
        QVERIFY(testing::writeFile(home.pictures() + "/b.png", QByteArray()));
        QVERIFY(testing::writeFile(home.pictures() + "/c.jpg", QByteArray("not a picture at all")));
        QVERIFY(testing::makePicture(home.pictures() + "/d.png", 200, 200));
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        TThumbnails *view = selectPictures(form)->Thumbnails1;
        QVERIFY(testing::waitForLoad(view));
        int events = 0;
        view->SetOnLoadFile([&](QObject *, int32_t) { ++events; });
        for (int k = 0; k < 3; ++k)
            paintNow(view);
        // Nothing to wait for: a little time goes by in which a load the
        // paints wrongly started would report its first file.
        QTest::qWait(50);
        QCOMPARE(events, 0);
        QVERIFY(!view->IsLoading());
        QCOMPARE(view->Count(), 4);
        QList<int> drawn;
        for (int i = 0; i < 4; ++i)
            if (view->Bitmap(i))
                drawn += i;
        QCOMPARE(drawn.size(), 2);
        // The two good ones sit side by side in the first row.
        QCOMPARE(view->Caption(drawn[0])->pos(), QPoint(10, 10));
        QCOMPARE(view->Caption(drawn[1])->pos(), QPoint(120, 10));
        const QImage shot = view->grab().toImage();
        QVERIFY(nearColour(shot.pixel(60, 60), Body, 10));
        QVERIFY(nearColour(shot.pixel(170, 60), Body, 10));
        QVERIFY(!nearColour(shot.pixel(280, 60), Body, 60));
        QVERIFY(messages.messages.isEmpty());
    }

    // A new load frees the bitmaps of the last one and makes its own, which
    // may stand where freed ones stood: each is still laid out and captioned
    // at its own size.
    void entriesOfANewLoadTakeTheirOwnSize_data()
    {
        QTest::addColumn<QList<SizeList>>("loads");
        QTest::addColumn<bool>("byExecute"); // emptied as a reload does, or by Clear

        QList<SizeList> steps; // one 4:3 picture at every slider step and back
        for (int k = 0; k <= 10; ++k) {
            const int box = 100 + 50 * (k <= 5 ? k : 10 - k);
            steps += SizeList{{box, box * 3 / 4}};
        }
        const SizeList mixed{{100, 75}, {75, 100}, {100, 25}, {90, 60}, {100, 100}, {33, 100}, {100, 75}};
        const SizeList larger{{350, 262}, {262, 350}, {350, 87}, {90, 60}, {350, 350}, {116, 350}, {350, 262}};
        const QList<SizeList> switching{mixed, larger, mixed, larger, mixed};
        QTest::newRow("one picture, every step, Execute") << steps << true;
        QTest::newRow("one picture, every step, Clear") << steps << false;
        QTest::newRow("seven of mixed sizes, Execute") << switching << true;
        QTest::newRow("seven of mixed sizes, Clear") << switching << false;
    }

    void entriesOfANewLoadTakeTheirOwnSize()
    {
        QFETCH(QList<SizeList>, loads);
        QFETCH(bool, byExecute);
        TRecycledImage::ForgetPlaces();
        platform::VertScrollBox box;
        TFixedThumbnails *view = showInBox(box);
        QVERIFY(view);
        for (int load = 0; load < loads.size(); ++load) {
            // Nothing runs between emptying and appending, as when the
            // first thumbnail of a load comes before the next paint.
            if (byExecute)
                view->Execute(); // its Files are empty: a load of nothing
            else
                view->Clear();
            for (int i = 0; i < loads[load].size(); ++i)
                view->Put(loads[load][i], QColor(90, 160, 60), QStringLiteral("e%1.png").arg(i));
            paintNow(view);
            const QString wrong = entryAtOtherSize(view);
            QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("load %1: %2").arg(load).arg(wrong)));
        }
        QVERIFY(testing::waitForLoad(view));
    }

    // Every reload lays out the bitmaps it made, whatever an earlier load
    // left behind: through every slider step and back, where each load makes
    // the same number of bitmaps of another size.
    void reloadsLayOutEachBitmapAtItsOwnSize_data()
    {
        QTest::addColumn<QList<QSize>>("pictures");
        QTest::newRow("one picture") << QList<QSize>{{400, 300}};
        QTest::newRow("seven of mixed sizes") << QList<QSize>{{400, 300}, {300, 400}, {640, 160}, {90, 60},
                                                              {500, 500}, {120, 360}, {1000, 750}};
    }

    void reloadsLayOutEachBitmapAtItsOwnSize()
    {
        QFETCH(QList<QSize>, pictures);
        testing::TempHome home;
        for (int i = 0; i < pictures.size(); ++i)
            QVERIFY(testing::makePicture(home.pictures() + QStringLiteral("/m%1.png").arg(i), pictures[i].width(),
                                         pictures[i].height()));
        TForm1 form;
        QVERIFY(showLoadAndPaintPictures(form));
        TThumbnails *view = form.Thumbnails1;
        QCOMPARE(view->Count(), pictures.size());
        QCOMPARE(entryAtOtherSize(view), QString());

        const int top = form.TrackBar1->maximum();
        for (int walk = 0; walk < 3; ++walk)
            for (int k = 1; k <= 2 * top; ++k) {
                const int step = k <= top ? k : 2 * top - k;
                form.TrackBar1->setValue(step);
                QCOMPARE(view->ThumbnailSize(), 100 + 50 * step);
                QVERIFY(testing::waitForLoad(view));
                paintNow(view);
                QCOMPARE(view->Count(), pictures.size());
                const QString wrong = entryAtOtherSize(view);
                QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("step %1: %2").arg(step).arg(wrong)));
            }
    }

    // The same going back and forth between two folders whose pictures differ in size.
    void switchingFoldersLaysOutEachBitmapAtItsOwnSize()
    {
        testing::TempHome home;
        for (int i = 0; i < 4; ++i) {
            QVERIFY(testing::makePicture(home.pictures() + QStringLiteral("/wide/w%1.png").arg(i), 640, 200 + 40 * i));
            QVERIFY(testing::makePicture(home.pictures() + QStringLiteral("/tall/t%1.png").arg(i), 90 + 20 * i, 300));
        }
        TForm1 form;
        QVERIFY(showLoadAndPaintPictures(form));
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        QCOMPARE(root->childCount(), 2); // the two folders, which selecting them does not replace
        TThumbnails *view = form.Thumbnails1;
        for (int round = 0; round < 20; ++round) {
            form.TreeView1->setCurrentItem(root->child(round % 2));
            QVERIFY(testing::waitForLoad(view));
            paintNow(view);
            QCOMPARE(view->Count(), 4);
            const QString wrong = entryAtOtherSize(view);
            QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(wrong)));
        }
    }

    // A repaint marks only what changed since the last one: during a load
    // the entries appended since; after a new load started, everything. So
    // what the screen shows, once a load is in, is what a whole paint of
    // the view draws: nothing of an earlier folder is left, nothing of this
    // one is missing, and the view has grown to hold every row.
    void theScreenShowsWhatAWholePaintDraws()
    {
        testing::TempHome home;
        const QString many = home.pictures() + QStringLiteral("/many"), few = home.pictures() + QStringLiteral("/few");
        QVERIFY(testing::makeFolder(many) && testing::makeFolder(few));
        QVERIFY(testing::makeNumberedPictures(many, 200, QSize(120, 90), [](int i) { return QColor::fromHsv(i % 60 * 6, 200, 220); }));
        QVERIFY(testing::makeNumberedPictures(few, 2, QSize(90, 120), [](int) { return QColor(250, 240, 20); }));
        TForm1 form;
        QVERIFY(testing::showAndLoadPictures(form));
        QTreeWidgetItem *root = form.TreeView1->topLevelItem(0);
        QCOMPARE(root->childCount(), 2);
        TThumbnails *view = form.Thumbnails1;
        QWidget *viewport = view->parentWidget();
        for (const int pick : {1, 0, 1, 0}) { // many, few, many, few
            form.TreeView1->setCurrentItem(root->child(pick));
            QVERIFY(testing::waitForLoad(view));
            QTest::qWait(30); // captions shown by the last paint paint themselves
            QCOMPARE(view->Count(), pick == 1 ? 200 : 2);
            const QImage shown = testing::onScreen(&form, viewport);
            const QImage whole = viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
            QVERIFY2(shown == whole, pick == 1 ? "many" : "few");
            const int height = view->height(); // before the layout below sets it
            QVERIFY(height >= qCeil(view->CalcThumbRects().back().Bottom));
        }
    }

    // Clear leaves both lists empty, so painting goes on, with nothing to draw.
    void clearEmptiesBothLists()
    {
        platform::VertScrollBox box;
        TFixedThumbnails *view = showInBox(box);
        QVERIFY(view);
        const QImage empty = view->grab().toImage();
        for (int i = 0; i < 16; ++i)
            view->Put({100, 100}, QColor(250, 20, 20), QStringLiteral("x%1.png").arg(i));
        paintNow(view);
        QVERIFY(view->height() > 300);

        view->Clear();
        QCOMPARE(view->Count(), 0);
        // Labels kept for the next entries are out of sight.
        for (const TCaptionLabel *l : view->findChildren<TCaptionLabel *>())
            QVERIFY2(!l->isVisible() || !l->geometry().intersects(view->rect()), qPrintable(l->text()));
        paintNow(view);
        QCOMPARE(view->height(), 300);
        QVERIFY(view->grab().toImage() == empty);

        // And the view takes new entries as before.
        view->Put({100, 100}, QColor(250, 20, 20), QStringLiteral("y.png"));
        paintNow(view);
        QCOMPARE(view->Caption(0)->geometry(), QRect(10, 10, 100, 17));
        QVERIFY(nearColour(view->grab().toImage().pixel(60, 60), QColor(250, 20, 20), 2));
    }
};

FOTRA_TEST_MAIN(TestLayout)
#include "tst_layout.moc"
