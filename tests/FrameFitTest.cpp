// A window fitted into its screen with its frame counted: the title bar on
// the screen at 1024x600 and at scale 2, maximised when too large.
#include "qt/FrameFit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>

namespace tarn {
namespace {

TEST(FrameFit, TheWholeFrameLiesOnTheScreenOrTheWindowOpensMaximised) {
  // A frame of a 30-pixel title bar and 4-pixel borders; at scale 2 the
  // same frame is half as many logical pixels, on a 1280x800 screen of
  // 640x400 logical pixels.
  const QMargins frame(4, 30, 4, 4);
  const QMargins frame_at_2(2, 15, 2, 2);
  const QRect small(0, 0, 1024, 600 - 24);  // 1024x600 with a 24-pixel panel at the bottom
  const QRect scaled(0, 0, 640, 400 - 12);
  const struct {
    const char* name;
    QRect client;
    QMargins margins;
    QRect available;
    FrameFit fit;
  } cases[] = {
      {"fits where it is", QRect(100, 80, 600, 400), frame, small, {QRect(100, 80, 600, 400), false}},
      {"title bar above the top comes down", QRect(100, 10, 600, 400), frame, small, {QRect(100, 30, 600, 400), false}},
      {"bottom below the screen comes up", QRect(192, 124, 720, 500), frame, small, {QRect(192, 72, 720, 500), false}},
      {"right edge comes in", QRect(900, 100, 300, 200), frame, small, {QRect(720, 100, 300, 200), false}},
      {"exactly fits with its frame", QRect(4, 30, 1016, 542), frame, small, {QRect(4, 30, 1016, 542), false}},
      {"taller than the screen with its frame", QRect(0, 30, 900, 560), frame, small,
       {QRect(4, 30, 1016, 542), true}},
      {"the server's frame at 1024x600", QRect(0, 0, 1104, 700), frame, small, {QRect(4, 30, 1016, 542), true}},
      {"the relay at scale 2", QRect(192, 124, 720, 500), frame_at_2, scaled, {QRect(2, 15, 636, 371), true}},
      {"a small box at scale 2", QRect(300, 300, 200, 100), frame_at_2, scaled, {QRect(300, 286, 200, 100), false}},
      {"an area that does not start at 0", QRect(0, 0, 300, 200), frame, QRect(1024, 28, 800, 572),
       {QRect(1028, 58, 300, 200), false}},
  };
  for (const auto& c : cases) {
    const FrameFit fit = FitFrame(c.client, c.margins, c.available);
    EXPECT_EQ(fit.client, c.fit.client) << c.name;
    EXPECT_EQ(fit.maximised, c.fit.maximised) << c.name;
    EXPECT_TRUE(c.available.contains(fit.client.marginsAdded(c.margins))) << c.name << ": frame off the screen";
  }
}

TEST(FrameFit, AWindowWithoutAFrameYetIsFittedWithACommonOne) {
  QWidget window;
  const QMargins margins = FrameMargins(&window);
  EXPECT_GT(margins.top(), 0);
  EXPECT_GE(margins.top(), margins.left());
  const QRect available = window.screen()->availableGeometry();
  window.setGeometry(available.adjusted(-10, -10, 10, 10));  // too large with any frame
  FitFrameToScreen(&window);
  EXPECT_TRUE(window.windowState() & Qt::WindowMaximized);
  EXPECT_TRUE(available.contains(window.geometry().marginsAdded(margins)));

  QWidget small;
  small.setGeometry(available.left(), available.top(), 200, 100);  // its title bar above the area
  FitFrameToScreen(&small);
  EXPECT_FALSE(small.windowState() & Qt::WindowMaximized);
  EXPECT_EQ(small.geometry().top(), available.top() + FrameMargins(&small).top());
}

}  // namespace
}  // namespace tarn
