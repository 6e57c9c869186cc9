// The log's own context actions: save the whole log as UTF-8, clear it only
// after Yes.
#include "LogMemo.h"

#include <gtest/gtest.h>

#include <QFile>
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
  EXPECT_EQ(memo.SaveTo(path), QString());
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(saved.readAll()), QStringLiteral("7777 포트 서비스 시작\n127.0.0.1 접속 성공\n"));
  EXPECT_FALSE(memo.SaveTo(folder.filePath("missing/log.txt")).isEmpty()) << "a folder that does not exist";

  QString question;
  test::AnswerMessageBox(QMessageBox::No, &question);
  memo.ClearLog();
  EXPECT_EQ(question, QStringLiteral("로그를 모두 지우시겠습니까?"));
  EXPECT_EQ(memo.blockCount(), 2);
  test::AnswerMessageBox(QMessageBox::Yes);
  memo.ClearLog();
  EXPECT_TRUE(memo.toPlainText().isEmpty());
}

}  // namespace
}  // namespace tarn
