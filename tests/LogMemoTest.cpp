// The log's own context actions: save the whole log as UTF-8, clear it only
// after Yes.
#include "qt/LogMemo.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QKeyEvent>
#include <QMenu>
#include <QTextBlock>
#include <memory>
#include <QTemporaryDir>

#include "QtTestSupport.h"

namespace tarn {
namespace {

TEST(LogMemo, SavesTheWholeLogAsUtf8AndClearsOnlyAfterYes) {
  LogMemo memo;
  memo.appendPlainText(QStringLiteral("7777 포트 서비스 시작"));
  memo.appendPlainText(QStringLiteral("127.0.0.1 접속 성공"));

  QTemporaryDir folder;
  const QString path = folder.filePath("log.txt");
  // SaveTo returns an error text, so an empty string means the save went through.
  EXPECT_EQ(memo.SaveTo(path), QString());
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  // Each line ends in a newline, the last one too, and no notice about dropped lines comes first,
  // since none were dropped.
  EXPECT_EQ(QString::fromUtf8(saved.readAll()), QStringLiteral("7777 포트 서비스 시작\n127.0.0.1 접속 성공\n"));
  EXPECT_FALSE(memo.SaveTo(folder.filePath("missing/log.txt")).isEmpty()) << "a folder that does not exist";

  QString question;
  // The answer has to be set up before ClearLog, which asks its question and gets the answer
  // within the call.
  test::AnswerMessageBox(QMessageBox::No, &question);
  memo.ClearLog();
  EXPECT_EQ(question, QStringLiteral("로그를 모두 지우시겠습니까?"));
  // Both lines are still there after No.
  EXPECT_EQ(memo.blockCount(), 2);
  test::AnswerMessageBox(QMessageBox::Yes);
  memo.ClearLog();
  EXPECT_TRUE(memo.toPlainText().isEmpty());
}

TEST(LogMemo, KeepsTheLastLinesAndTheSavedLogSaysHowManyWereDropped) {
  LogMemo memo;
  constexpr int kDropped = 25;
  for (int i = 0; i < LogMemo::kMaxLines + kDropped; ++i) memo.AppendLine(QString::number(i) + " 접속 성공");
  EXPECT_EQ(memo.blockCount(), LogMemo::kMaxLines);
  EXPECT_EQ(memo.DroppedLines(), static_cast<std::uint64_t>(kDropped));
  EXPECT_EQ(memo.document()->firstBlock().text(), QString::number(kDropped) + " 접속 성공");  // oldest first out
  EXPECT_EQ(memo.document()->lastBlock().text(), QString::number(LogMemo::kMaxLines + kDropped - 1) + " 접속 성공");

  QTemporaryDir folder;
  const QString path = folder.filePath("log.txt");
  ASSERT_EQ(memo.SaveTo(path), QString());
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(saved.readAll()).split('\n', Qt::SkipEmptyParts);
  // One notice comes before the kept lines. SkipEmptyParts drops the empty piece that split makes
  // after the final newline, which would otherwise add one to the size.
  ASSERT_EQ(lines.size(), LogMemo::kMaxLines + 1);
  // The 25 and the 10000 are spelled out here, so this text must change along with kDropped or
  // kMaxLines.
  EXPECT_EQ(lines[0], QStringLiteral("(앞의 로그 25줄은 창에서 지워졌습니다: 창에는 최근 10000줄만 남습니다)"));
  EXPECT_EQ(lines[1], QString::number(kDropped) + " 접속 성공");

  // A cleared log starts anew: nothing dropped, nothing said.
  memo.clear();
  memo.AppendLine(QStringLiteral("7777 포트 서비스 시작"));
  EXPECT_EQ(memo.DroppedLines(), 0u);
  ASSERT_EQ(memo.SaveTo(path), QString());
  QFile again(path);
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  // The second save goes to the same path, so the exact match also shows that it replaces the
  // earlier, longer content instead of adding to it.
  EXPECT_EQ(QString::fromUtf8(again.readAll()), QStringLiteral("7777 포트 서비스 시작\n"));
}

// The action of `menu` whose text begins with `prefix` (Qt's own texts are in
// Korean or English, depending on the translations installed).
QAction* MenuAction(QMenu& menu, const QStringList& prefixes) {
  for (QAction* action : menu.actions()) {
    for (const QString& prefix : prefixes) {
      if (action->text().startsWith(prefix)) return action;
    }
  }
  // Null when no action matches, so the caller must test the result before using it.
  return nullptr;
}

TEST(LogMemo, NoUndoOrRedoTakesTheProgramsLinesBackAndCopyingStillWorks) {
  LogMemo memo;
  memo.show();
  memo.AppendLine(QStringLiteral("7777 포트 서비스 시작"));
  memo.AppendLine(QStringLiteral("127.0.0.1 접속 성공"));
  const QString text = memo.toPlainText();
  EXPECT_FALSE(memo.isUndoRedoEnabled());
  EXPECT_FALSE(memo.document()->isUndoAvailable());

  // Ctrl+Z, Ctrl+Y, Ctrl+Shift+Z and the document's own undo and redo.
  const struct {
    int key;
    Qt::KeyboardModifiers modifiers;
  } keys[] = {{Qt::Key_Z, Qt::ControlModifier}, {Qt::Key_Y, Qt::ControlModifier},
              {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier}};
  for (const auto& k : keys) {
    QKeyEvent press(QEvent::KeyPress, k.key, k.modifiers);
    // sendEvent delivers the key press before it returns, so the text can be compared at once.
    QApplication::sendEvent(&memo, &press);
    EXPECT_EQ(memo.toPlainText(), text) << k.key;
  }
  memo.undo();
  memo.redo();
  EXPECT_EQ(memo.toPlainText(), text);

  // The standard menu offers no undo; select all and copy as before.
  const std::unique_ptr<QMenu> menu(memo.createStandardContextMenu());
  // A menu without an undo action passes as well; one that is present must be disabled.
  if (QAction* undo = MenuAction(*menu, {QStringLiteral("&Undo"), QStringLiteral("실행 취소")})) {
    EXPECT_FALSE(undo->isEnabled());
  }
  memo.selectAll();
  memo.copy();
  EXPECT_EQ(QApplication::clipboard()->text(), text);
  EXPECT_EQ(memo.toPlainText(), text);
}

TEST(LogMemo, AFailedSaveNamesTheFile) {
  LogMemo memo;
  memo.AppendLine(QStringLiteral("7777 포트 서비스 시작"));
  QTemporaryDir folder;
  // The folder "missing" is never created, so the file cannot be opened for writing.
  const QString path = folder.filePath("missing/log.txt");
  const QString error = memo.SaveTo(path);
  ASSERT_FALSE(error.isEmpty());
  // The message carries the path on its first line and, below it, the error just as SaveTo
  // returned it.
  EXPECT_EQ(LogMemo::SaveFailedText(path, error), "저장 실패: " + path + "\n" + error);
}

}  // namespace
}  // namespace tarn
