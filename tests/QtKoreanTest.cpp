// Qt's own texts read Korean in an otherwise Korean program, and every window
// shows the project's icon.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <memory>

#include "qt/AppIcon.h"
#include "qt/Program.h"

namespace tarn {
namespace {

TEST(QtKorean, StandardButtonsAndContextMenusAreKorean) {
  // Must come before the widgets below, which take their texts from the installed translators when
  // they are made.
  ASSERT_TRUE(InstallQtKorean(*QCoreApplication::instance()));

  QMessageBox box(QMessageBox::Question, "확인창", "?", QMessageBox::Yes | QMessageBox::No);
  // A part is looked for, not the whole text, since a button's text may also hold a keyboard
  // mnemonic.
  EXPECT_TRUE(box.button(QMessageBox::Yes)->text().contains("예")) << box.button(QMessageBox::Yes)->text().toStdString();
  EXPECT_TRUE(box.button(QMessageBox::No)->text().contains("아니요")) << box.button(QMessageBox::No)->text().toStdString();

  QLineEdit edit;
  // Qt hands this menu over to the caller, so the unique_ptr has to delete it.
  const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  QStringList texts;
  for (const QAction* action : menu->actions()) texts << action->text();
  for (const char* wanted : {"실행 취소", "잘라내기", "붙여넣기", "삭제"}) {
    EXPECT_TRUE(texts.join('|').contains(QString::fromUtf8(wanted))) << wanted << " in " << texts.join('|').toStdString();
  }
}

TEST(AppIcon, EveryWindowShowsTheProjectsIcon) {
  const QIcon icon = TarnIcon();
  ASSERT_FALSE(icon.isNull());
  const QImage image = icon.pixmap(32, 32).toImage();
  // The pixel in the middle must not be transparent: an image that failed to render could still
  // give a pixmap of the right size.
  EXPECT_NE(image.pixelColor(16, 16).alpha(), 0) << "drawn, not empty";
  QApplication::setWindowIcon(icon);
  QMdiArea area;
  QMdiSubWindow* child = area.addSubWindow(new QLabel("x"));
  // The child window was given no icon of its own, so it falls back to the application's; equal
  // cache keys mean the same icon, not merely a similar one.
  EXPECT_EQ(child->windowIcon().cacheKey(), icon.cacheKey());
}

}  // namespace
}  // namespace tarn
