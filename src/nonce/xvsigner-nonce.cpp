/*
 * Builds and checks tokens that carry a local timestamp among random filler. The first character
 * is a digit giving the stride, and the fourteen time digits, each swapped for its entry in
 * nonceDigitImage, sit at one stride, two strides and so on. Checking undoes the swap and looks
 * for that time among the seconds around now, so both sides must share the same local time.
 */
#include "xvsigner-nonce.h"

#include <QtGlobal>

namespace vorn::xvsigner {
namespace {

const char kFillerAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const char kTimeLayout[] = "yyyyMMddHHmmss";
constexpr int kTimeDigits = 14;

// Qt's per-thread default generator, never seeded by the service.
int nextRandom() {
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  return qrand();
  QT_WARNING_POP
}

int digitOfImage(QChar image) {
  for (int d = 0; d < 10; ++d) {
    if (image == QLatin1Char(nonceDigitImage[d])) return d;
  }
  return -1;
}

}  // namespace

QString generateNonceAt(const QDateTime& localTime) {
  QString filler;
  filler.reserve(nonceLength);
  for (int i = 0; i < nonceLength - 1; ++i) filler.append(QLatin1Char(kFillerAlphabet[nextRandom() % 62]));
  const QString time = localTime.toString(QLatin1String(kTimeLayout));
  const int stride = nonceStrideMin + nextRandom() % (nonceStrideMax - nonceStrideMin + 1);
  QString token = QString::number(stride) + filler;
  for (int k = 1; k <= kTimeDigits && k <= time.size(); ++k) {
    const int digit = time.at(k - 1).digitValue();
    if (digit >= 0) token[k * stride] = QLatin1Char(nonceDigitImage[digit]);
  }
  return token;
}

QString generateNonce() { return generateNonceAt(QDateTime::currentDateTime()); }

bool verifyNonce(const QString& token) {
  if (token.isEmpty()) return false;
  const QChar first = token.at(0);
  if (first < QLatin1Char('1') || first > QLatin1Char('9')) return false;
  const int stride = first.unicode() - '0';
  // Stride 3 needs at least 43 characters, as the last digit is read at index 42.
  if (token.size() < kTimeDigits * stride + 1) return false;
  QString time;
  for (int k = 1; k <= kTimeDigits; ++k) {
    const int digit = digitOfImage(token.at(k * stride));
    if (digit < 0) return false;
    time.append(QLatin1Char(static_cast<char>('0' + digit)));
  }
  const QDateTime now = QDateTime::currentDateTime();
  // The decoded digits are compared as text, so an impossible date such as month 13 matches no
  // second in the window.
  for (int offset = -nonceWindowBefore; offset <= nonceWindowAfter; ++offset) {
    if (now.addSecs(offset).toString(QLatin1String(kTimeLayout)) == time) return true;
  }
  return false;
}

}  // namespace vorn::xvsigner
