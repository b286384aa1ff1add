// The reply nonce: layout, the hidden time, freshness and the check.
#include <QDateTime>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include "xvsigner-nonce.h"

using namespace vorn::xvsigner;

namespace {

const char kLayout[] = "yyyyMMddHHmmss";

// The first character is the stride as an ASCII digit, and it fixes where the time digits stand.
int strideOf(const QString& token) { return token.at(0).unicode() - '0'; }

QString hiddenTime(const QString& token) {
  const int s = strideOf(token);
  QString time;
  // Digit k of the time stands at k times the stride: a stride of 3 puts the 14 digits at 3, 6 and
  // so on up to 42.
  for (int k = 1; k <= 14; ++k) {
    const char image = static_cast<char>(token.at(k * s).unicode());
    const char* at = std::find(std::begin(nonceDigitImage), std::end(nonceDigitImage), image);
    // A character outside the table becomes a question mark, which makes the comparison with a
    // real time fail.
    time.append(at == std::end(nonceDigitImage) ? QChar('?') : QChar('0' + int(at - nonceDigitImage)));
  }
  return time;
}

QString fillerOf(const QString& token) {
  const int s = strideOf(token);
  QString filler;
  for (int i = 1; i < token.size(); ++i) {
    // Multiples of the stride beyond the fourteenth carry no time: with a stride of 3, position 42
    // is left out but 45 is filler.
    if (i % s != 0 || i > 14 * s) filler.append(token.at(i));
  }
  return filler;
}

TEST(NonceTest, DigitTableIsAPermutation) {
  std::string images(nonceDigitImage, 10);
  // Each digit must occur exactly once, or the time could not be read back unambiguously.
  std::sort(images.begin(), images.end());
  EXPECT_EQ(images, "0123456789");
  EXPECT_GE(nonceStrideMin, 1);
  // The last time digit of the largest stride must still lie inside the token.
  EXPECT_LE(14 * nonceStrideMax, nonceLength - 1);
}

TEST(NonceTest, TokensAre141LettersAndDigitsHidingTheLocalTime) {
  for (int i = 0; i < 200; ++i) {
    const QString before = QDateTime::currentDateTime().toString(kLayout);
    const QString token = generateNonce();
    const QString after = QDateTime::currentDateTime().toString(kLayout);
    ASSERT_EQ(token.size(), 141);
    ASSERT_TRUE(QRegularExpression("^[A-Za-z0-9]{141}$").match(token).hasMatch()) << token.toStdString();
    ASSERT_GE(strideOf(token), nonceStrideMin);
    ASSERT_LE(strideOf(token), nonceStrideMax);
    const QString time = hiddenTime(token);
    // The second may change while the token is made, so the time is bracketed. Texts of this
    // layout sort in the order of time.
    ASSERT_TRUE(time >= before && time <= after) << time.toStdString();
  }
}

TEST(NonceTest, HidesAGivenTimeAtTheStridePositions) {
  const QDateTime time(QDate(2031, 12, 9), QTime(23, 5, 47));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(hiddenTime(generateNonceAt(time)), "20311209230547");
}

TEST(NonceTest, TokensOfOneSecondDiffer) {
  const QDateTime now = QDateTime::currentDateTime();
  const QString a = generateNonceAt(now);
  const QString b = generateNonceAt(now);
  EXPECT_NE(a, b);
  EXPECT_EQ(hiddenTime(a), hiddenTime(b));
}

TEST(NonceTest, FirstTokenOfAFreshThreadHasTheSameStrideAndFiller) {
  QString first[2];
  for (QString& token : first) {
    // Each token is the first of a new thread. The time may differ between the two, so only the
    // stride and the filler are compared.
    QThread* thread = QThread::create([&token] { token = generateNonce(); });
    thread->start();
    ASSERT_TRUE(thread->wait(10000));
    delete thread;
  }
  EXPECT_EQ(first[0].at(0), first[1].at(0));
  EXPECT_EQ(fillerOf(first[0]), fillerOf(first[1]));
}

TEST(NonceTest, VerifiesTokensOfTheWindowOnly) {
  const QDateTime now = QDateTime::currentDateTime();
  EXPECT_TRUE(verifyNonce(generateNonce()));
  EXPECT_TRUE(verifyNonce(generateNonceAt(now.addSecs(-1))));
  // Two seconds inside the old edge of the window, which leaves room for the clock to move on
  // before the check.
  EXPECT_TRUE(verifyNonce(generateNonceAt(now.addSecs(-nonceWindowBefore + 2))));
  EXPECT_FALSE(verifyNonce(generateNonceAt(now.addSecs(-3600))));
  EXPECT_FALSE(verifyNonce(generateNonceAt(now.addSecs(3600))));
  EXPECT_FALSE(verifyNonce(generateNonceAt(now.addDays(-1))));
}

TEST(NonceTest, RejectsMalformedTokensWithoutReadingPastThem) {
  QString valid = generateNonce();
  // The cases are an empty token, a stride of 9 with 20 characters where 127 are needed, the
  // strides "0" and "A", and U+0663, a digit three outside ASCII.
  const QString wrongFirst[] = {QString(), QStringLiteral("9") + QString(19, 'A'), "0" + valid.mid(1),
                                "A" + valid.mid(1), QString(QChar(0x0663)) + valid.mid(1)};
  for (const QString& token : wrongFirst) EXPECT_FALSE(verifyNonce(token)) << token.toStdString();
  // A letter where a time digit stands.
  QString letter = valid;
  // Position 3 times the stride holds the third digit of the year.
  letter[strideOf(valid) * 3] = QLatin1Char('x');
  EXPECT_FALSE(verifyNonce(letter));
  // Just long enough for its stride.
  EXPECT_TRUE(verifyNonce(valid.left(14 * strideOf(valid) + 1)));
  // One character fewer, and the fourteenth digit at index 14 times the stride is gone.
  EXPECT_FALSE(verifyNonce(valid.left(14 * strideOf(valid))));
}

}  // namespace
