// The log as a record: times on every line, read-only, the oldest lines'
// leaving said in the window, lines the switch hides kept; its own context
// actions: save the whole log as UTF-8, clear it only after Yes.
#include "qt/LogMemo.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QMenu>
#include <QTextBlock>
#include <memory>
#include <QTemporaryDir>

#include "QtTestSupport.h"

namespace tarn {
namespace {

const QDateTime kMorning(QDate(2027, 1, 5), QTime(9, 5, 7));

TEST(LogMemo, ShowsTheTimeOfEachLineAndSavesTheWholeLogWithDateAndTime) {
  LogMemo memo;
  memo.AppendLine(QStringLiteral("7777 포트 서비스 시작"), LogMemo::LineKind::kOther, kMorning);
  memo.AppendLine(QStringLiteral("127.0.0.1 접속 예외:first\nsecond"), LogMemo::LineKind::kOther, kMorning.addSecs(62));
  EXPECT_EQ(memo.toPlainText(), QStringLiteral("09:05:07 7777 포트 서비스 시작\n09:06:09 127.0.0.1 접속 예외:first second"));

  QTemporaryDir folder;
  const QString path = folder.filePath("log.txt");
  EXPECT_EQ(memo.SaveTo(path), QString());
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(saved.readAll()), QStringLiteral("2027-01-05 09:05:07 7777 포트 서비스 시작\n"
                                                               "2027-01-05 09:06:09 127.0.0.1 접속 예외:first second\n"));
  EXPECT_FALSE(memo.SaveTo(folder.filePath("missing/log.txt")).isEmpty()) << "a folder that does not exist";

  QString question;
  test::AnswerMessageBox(QMessageBox::No, &question);
  memo.ClearLog();
  EXPECT_EQ(question, QStringLiteral("로그를 모두 지우시겠습니까?"));
  EXPECT_EQ(memo.blockCount(), 2);
  test::AnswerMessageBox(QMessageBox::Yes);
  memo.ClearLog();
  EXPECT_TRUE(memo.toPlainText().isEmpty());
  EXPECT_TRUE(memo.Lines().isEmpty());
}

TEST(LogMemo, KeepsTheLastLinesAndSaysInTheWindowHowManyLeftIt) {
  LogMemo memo;
  constexpr int kDropped = 25;
  for (int i = 0; i < LogMemo::kMaxLines + kDropped; ++i) {
    memo.AppendLine(QString::number(i) + " 접속 성공", LogMemo::LineKind::kOther, kMorning);
  }
  EXPECT_EQ(memo.blockCount(), LogMemo::kMaxLines + 1);
  EXPECT_EQ(memo.DroppedLines(), static_cast<std::uint64_t>(kDropped));
  const QString notice = QStringLiteral("(앞의 로그 25줄은 창에서 지워졌습니다: 창에는 최근 10000줄만 남습니다)");
  EXPECT_EQ(memo.document()->firstBlock().text(), notice);
  EXPECT_EQ(memo.document()->firstBlock().next().text(), "09:05:07 " + QString::number(kDropped) + " 접속 성공");
  EXPECT_EQ(memo.document()->lastBlock().text(),
            "09:05:07 " + QString::number(LogMemo::kMaxLines + kDropped - 1) + " 접속 성공");

  QTemporaryDir folder;
  const QString path = folder.filePath("log.txt");
  ASSERT_EQ(memo.SaveTo(path), QString());
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(saved.readAll()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), LogMemo::kMaxLines + 1);
  EXPECT_EQ(lines[0], notice);
  EXPECT_EQ(lines[1], "2027-01-05 09:05:07 " + QString::number(kDropped) + " 접속 성공");

  // A cleared log starts anew: nothing dropped, nothing said.
  memo.clear();
  memo.AppendLine(QStringLiteral("7777 포트 서비스 시작"), LogMemo::LineKind::kOther, kMorning);
  EXPECT_EQ(memo.DroppedLines(), 0u);
  EXPECT_EQ(memo.toPlainText(), QStringLiteral("09:05:07 7777 포트 서비스 시작"));
}

// The switch hides lines, never loses them: what comes while it is off is
// kept, and every line stands in its place when it is on again, also after
// the oldest have left the window.
TEST(LogMemo, LinesHiddenByTheSwitchAreKeptInTheirPlace) {
  const struct {
    int lines;  // appended while hidden, every third one kAlways
  } cases[] = {{7}, {LogMemo::kMaxLines + 40}};
  for (const auto& c : cases) {
    LogMemo memo;
    memo.AppendLine(QStringLiteral("before"), LogMemo::LineKind::kOther, kMorning);
    memo.SetOtherLinesShown(false);
    EXPECT_TRUE(memo.toPlainText().isEmpty()) << c.lines;
    QStringList always;
    QStringList all{QStringLiteral("before")};
    for (int i = 0; i < c.lines; ++i) {
      const bool service = i % 3 == 0;
      const QString line = QString::number(i) + (service ? " 서비스 시작" : " 접속 성공");
      memo.AppendLine(line, service ? LogMemo::LineKind::kAlways : LogMemo::LineKind::kOther, kMorning);
      all << line;
      if (service) always << "09:05:07 " + line;
    }
    while (all.size() > LogMemo::kMaxLines) {
      if (always.value(0) == "09:05:07 " + all.first()) always.removeFirst();
      all.removeFirst();
    }
    const std::uint64_t dropped = static_cast<std::uint64_t>(c.lines + 1 - all.size());
    ASSERT_EQ(memo.DroppedLines(), dropped);
    QStringList shown = always;
    if (dropped > 0) shown.prepend(LogMemo::DroppedLine(dropped));
    EXPECT_EQ(memo.toPlainText(), shown.join('\n')) << c.lines;
    EXPECT_EQ(memo.Lines(), all) << c.lines;

    memo.SetOtherLinesShown(true);
    QStringList every;
    if (dropped > 0) every << LogMemo::DroppedLine(dropped);
    for (const QString& line : all) every << "09:05:07 " + line;
    EXPECT_EQ(memo.toPlainText(), every.join('\n')) << c.lines;
  }
}

TEST(LogMemo, TypingDeletingPastingAndTabChangeNothing) {
  QWidget window;
  auto* memo = new LogMemo(&window);
  auto* next = new QLineEdit(&window);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(memo);
  layout->addWidget(next);
  window.show();
  QApplication::setActiveWindow(&window);
  memo->AppendLine(QStringLiteral("127.0.0.1 접속 성공"));
  const QString text = memo->toPlainText();
  memo->setFocus();
  memo->selectAll();
  QApplication::clipboard()->setText(QStringLiteral("forged line"));

  const struct {
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* typed;
  } keys[] = {{Qt::Key_A, Qt::NoModifier, "a"},      {Qt::Key_Delete, Qt::NoModifier, ""},
              {Qt::Key_Backspace, Qt::NoModifier, ""}, {Qt::Key_Return, Qt::NoModifier, "\r"},
              {Qt::Key_V, Qt::ControlModifier, ""},  {Qt::Key_X, Qt::ControlModifier, ""},
              {Qt::Key_Tab, Qt::NoModifier, "\t"}};
  for (const auto& k : keys) {
    QKeyEvent press(QEvent::KeyPress, k.key, k.modifiers, QString::fromLatin1(k.typed));
    QApplication::sendEvent(memo, &press);
    EXPECT_EQ(memo->toPlainText(), text) << k.key;
  }
  memo->paste();
  EXPECT_EQ(memo->toPlainText(), text);
  EXPECT_EQ(memo->Lines(), QStringList{QStringLiteral("127.0.0.1 접속 성공")});
  EXPECT_TRUE(memo->isReadOnly());
  EXPECT_TRUE(test::WaitUntil([&] { return next->hasFocus(); })) << "Tab leaves the log";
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
