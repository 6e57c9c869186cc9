// main() for tests that need Qt: a private settings folder and an application
// object on the offscreen platform, so no test touches the user's settings or
// needs a display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>

int main(int argc, char** argv) {
  QTemporaryDir config_home;
  ::setenv("XDG_CONFIG_HOME", config_home.path().toUtf8().constData(), 1);
  // The programs' own state (window placement) and data (a desktop user's
  // store) stay private too.
  ::setenv("XDG_STATE_HOME", (config_home.path() + "/state").toUtf8().constData(), 1);
  ::setenv("XDG_DATA_HOME", (config_home.path() + "/data").toUtf8().constData(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
