// What the image view draws: one image pixel per screen pixel at scale 1 from the top-left corner
// of the view area, scaled about that corner otherwise, smoothly when reduced.
#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

#include "Controls.h"
#include "Graphics.h"
#include "ImageFixtures.h"

namespace {

constexpr QRgb kLeft = 0xFFE02010;
constexpr QRgb kRight = 0xFF1040D0;

// Each pixel tells its own coordinates.
QImage Coordinates(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, ((x >> 8) << 4) | (y >> 8)));
    return image;
}

QImage Halves(int w, int h) { return fixtures::Halves(w, h, kLeft, kRight).convertToFormat(QImage::Format_RGB32); }

QImage Checkerboard(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, (x + y) % 2 ? 0xFFFFFFFF : 0xFF000000);
    return image;
}

// A scroll box (the view area) holding an image view at its top-left corner, shown on its own.
class ImageViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FBox = std::make_unique<TScrollBox>();
        FView = std::make_unique<TImageControl>();
        FView->SetParent(FBox.get());
        FBox->View()->resize(200, 150);
        FBox->SetSize(200, 150);
        FBox->View()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FBox->View()));
    }
    void TearDown() override
    {
        FView.reset();
        FBox.reset();
    }

    // Shows the image as the window lays it out: the view sized to the bitmap, then the scale.
    void show(const QImage& image, float scale = 1)
    {
        FView->Bitmap()->Assign(image);
        FView->SetSize(float(image.width()), float(image.height()));
        FView->Scale()->SetX(scale);
        FView->Scale()->SetY(scale);
        QApplication::processEvents();
    }
    QWidget* viewArea() const { return FView->View()->parentWidget(); }
    QImage grab() const { return viewArea()->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    QRgb background() const { return viewArea()->palette().color(viewArea()->backgroundRole()).rgb(); }

    std::unique_ptr<TScrollBox> FBox;
    std::unique_ptr<TImageControl> FView;
};

TEST_F(ImageViewTest, AtScaleOneEachImagePixelIsOneScreenPixelFromTheTopLeftCorner)
{
    show(Halves(60, 40));
    const QImage shot = grab();
    ASSERT_EQ(shot.size(), QSize(200, 150)) << "no bars: the image fits";
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x)
            ASSERT_EQ(shot.pixel(x, y), x < 30 ? kLeft : kRight) << x << "," << y;
    for (const QPoint p : {QPoint(60, 0), QPoint(0, 40), QPoint(60, 40), QPoint(199, 149)})
        EXPECT_EQ(shot.pixel(p), background()) << p.x() << "," << p.y();
}

TEST_F(ImageViewTest, ScrolledAtScaleOneTheViewAreaShowsTheImageFromTheScrollPosition)
{
    const QImage image = Coordinates(600, 400);
    show(image);
    FBox->HScrollBar()->SetValue(123);
    FBox->VScrollBar()->SetValue(77);
    QApplication::processEvents();
    const QImage shot = grab();
    const int w = int(FBox->ClientWidth()), h = int(FBox->ClientHeight());
    ASSERT_EQ(QSize(w, h), QSize(200 - 16, 150 - 16)) << "both bars show";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(shot.pixel(x, y), image.pixel(x + 123, y + 77)) << x << "," << y;
}

TEST_F(ImageViewTest, ScrollingStepByStepLeavesOnScreenWhatAFreshDrawingShows)
{
    // What is on screen after a series of scrolls (whatever Qt reuses of the last frame) is
    // what drawing the whole view area anew gives.
    const QImage image = Coordinates(600, 400);
    show(image);
    const QPoint steps[] = {{17, 0}, {40, 9}, {40, 60}, {3, 61}, {250, 180}, {249, 179}, {0, 0}, {310, 2}};
    for (const QPoint s : steps) {
        FBox->HScrollBar()->SetValue(float(s.x()));
        FBox->VScrollBar()->SetValue(float(s.y()));
        QApplication::processEvents();
        const QRect area = viewArea()->geometry();
        const QImage onScreen = FBox->View()->screen()->grabWindow(FBox->View()->winId(), area.x(), area.y(),
                                                                   area.width(), area.height())
                                    .toImage()
                                    .convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(onScreen.size(), area.size());
        for (int y = 0; y < area.height(); ++y)
            for (int x = 0; x < area.width(); ++x)
                ASSERT_EQ(onScreen.pixel(x, y), image.pixel(x + s.x(), y + s.y()))
                    << x << "," << y << " at " << s.x() << "," << s.y();
    }
}

TEST_F(ImageViewTest, TransparentPixelsAndAnEmptyViewShowTheViewAreaColour)
{
    FView->SetSize(200, 150); // empty, as large as the view area
    QApplication::processEvents();
    QImage shot = grab();
    for (int y = 0; y < 150; y += 10)
        for (int x = 0; x < 200; x += 10)
            ASSERT_EQ(shot.pixel(x, y), background()) << x << "," << y;

    QImage image(60, 40, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    for (int y = 0; y < 40; ++y)
        for (int x = 30; x < 60; ++x)
            image.setPixel(x, y, kRight);
    show(image);
    shot = grab();
    EXPECT_EQ(shot.pixel(5, 5), background());
    EXPECT_EQ(shot.pixel(29, 39), background());
    EXPECT_EQ(shot.pixel(30, 0), kRight);
}

TEST_F(ImageViewTest, AReducedImageIsScaledAboutTheTopLeftCornerLeavingTheRestEmpty)
{
    // A wide image fitted into 200 by 150: 400 x 100 at 0.5 shows 200 x 50, empty space below.
    show(Halves(400, 100), 0.5f);
    const QImage shot = grab();
    for (int y = 0; y < 50; ++y) {
        EXPECT_EQ(shot.pixel(5, y), kLeft) << y;
        EXPECT_EQ(shot.pixel(95, y), kLeft) << y;
        EXPECT_EQ(shot.pixel(105, y), kRight) << y;
        EXPECT_EQ(shot.pixel(199, y), kRight) << y;
    }
    for (int y = 50; y < 150; y += 7)
        for (int x = 0; x < 200; x += 13)
            ASSERT_EQ(shot.pixel(x, y), background()) << x << "," << y;
}

TEST_F(ImageViewTest, AnEnlargedImageIsScaledAboutTheTopLeftCorner)
{
    show(Halves(20, 10), 4);
    const QImage shot = grab();
    EXPECT_EQ(shot.pixel(2, 2), kLeft);
    EXPECT_EQ(shot.pixel(37, 37), kLeft);
    EXPECT_EQ(shot.pixel(43, 2), kRight);
    EXPECT_EQ(shot.pixel(78, 37), kRight);
    EXPECT_EQ(shot.pixel(81, 2), background());
    EXPECT_EQ(shot.pixel(2, 41), background());
}

TEST_F(ImageViewTest, AReducedImageIsFilteredSmoothly)
{
    // One-pixel black and white squares halved: every screen pixel averages both, mid grey.
    show(Checkerboard(256, 200), 0.5f);
    const QImage shot = grab();
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 128; ++x) {
            const QRgb p = shot.pixel(x, y);
            ASSERT_NEAR(qRed(p), 128, 24) << x << "," << y;
            ASSERT_NEAR(qGreen(p), 128, 24) << x << "," << y;
        }
}

TEST_F(ImageViewTest, AReducedImageIsSmoothAtUnevenScalesToo)
{
    // Far below a half, where a single bilinear pass would pick individual pixels.
    show(Checkerboard(1000, 700), 0.13f);
    const QImage shot = grab();
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 128; ++x)
            ASSERT_NEAR(qRed(shot.pixel(x, y)), 128, 24) << x << "," << y;
}

TEST_F(ImageViewTest, ANewImageOrScaleIsDrawnAnewNotFromTheLastRendition)
{
    show(Halves(400, 300), 0.25f);
    EXPECT_EQ(grab().pixel(10, 10), kLeft);
    // The same size, other pixels.
    QImage flipped = Halves(400, 300).mirrored(true, false);
    FView->Bitmap()->Assign(flipped);
    QApplication::processEvents();
    EXPECT_EQ(grab().pixel(10, 10), kRight);
    // Another scale of the same image.
    FView->Scale()->SetX(0.5f);
    FView->Scale()->SetY(0.5f);
    QApplication::processEvents();
    const QImage shot = grab();
    EXPECT_EQ(shot.pixel(90, 140), kRight);
    EXPECT_EQ(shot.pixel(110, 140), kLeft) << "drawn at the new scale";
}

} // namespace
