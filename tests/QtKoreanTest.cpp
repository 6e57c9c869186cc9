// Qt's own texts read Korean in an otherwise Korean program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <memory>

#include "Program.h"

namespace tarn {
namespace {

TEST(QtKorean, StandardButtonsAndContextMenusAreKorean) {
  ASSERT_TRUE(InstallQtKorean(*QCoreApplication::instance()));

  QMessageBox box(QMessageBox::Question, "확인창", "?", QMessageBox::Yes | QMessageBox::No);
  EXPECT_TRUE(box.button(QMessageBox::Yes)->text().contains("예")) << box.button(QMessageBox::Yes)->text().toStdString();
  EXPECT_TRUE(box.button(QMessageBox::No)->text().contains("아니요")) << box.button(QMessageBox::No)->text().toStdString();

  QLineEdit edit;
  const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  QStringList texts;
  for (const QAction* action : menu->actions()) texts << action->text();
  for (const char* wanted : {"실행 취소", "잘라내기", "붙여넣기", "삭제"}) {
    EXPECT_TRUE(texts.join('|').contains(QString::fromUtf8(wanted))) << wanted << " in " << texts.join('|').toStdString();
  }
}

}  // namespace
}  // namespace tarn
