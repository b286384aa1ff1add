// The handshake's pieces in process: the scrambling's worked examples, and the script read as UTF-8
// whatever the locale's codec (Qt on Linux always reports UTF-8; here the codec is set to others).
#include <QFile>
#include <QTextCodec>
#include <gtest/gtest.h>

#include "test-app.h"
#include "xvsigner-handshake.h"

using vorn::xvsigner::readClientScript;
using vorn::xvsigner::scrambleWithNonce;

namespace {

QString resourceText() {
  QFile file(QStringLiteral(VORN_BINARY_DIR "/client-resources/VornSignerJS-2.2.1.js"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return QString::fromUtf8(file.readAll());
}

TEST(HandshakeTest, ScramblesCharacterByCharacterWithTheLowByteWidened) {
  struct Case {
    QString script;
    QString nonce;
    QByteArray bytes;
  };
  // The first case is 0x2F XOR 0x37 = 0x18, a plain byte. In the fifth, the third character takes
  // key "x" again: 0xE4 XOR 0x78 = 0x9C, widened to U+FF9C and so three bytes. The "c" after it
  // takes "y", giving 0x63 XOR 0x79 = 0x1A, whatever number of bytes came before.
  const std::vector<Case> cases = {
      {QStringLiteral("/"), QStringLiteral("7"), QByteArray("\x18")},
      {QString(QChar(0x00C3)), QStringLiteral("B"), QByteArray("\xEF\xBE\x81")},
      {QString(QChar(0x00FF)), QStringLiteral("0"), QByteArray("\xEF\xBF\x8F")},       // 0xCF
      {QString(QChar(0x0131)), QStringLiteral("K"), QByteArray("K")},                  // above U+00FF counts as 0
      {QStringLiteral("ab\xE4" "c"), QStringLiteral("xy"), QByteArray("\x19\x1B\xEF\xBE\x9C\x1A")},  // key by character
      {QString(), QStringLiteral("N"), QByteArray()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.toStdString());
    EXPECT_EQ(scrambleWithNonce(c.script, c.nonce).toHex(), c.bytes.toHex());
  }
}

TEST(HandshakeTest, ReadsTheScriptAsUtf8WhateverTheLocale) {
  const QString expected = resourceText();
  // Without a letter beyond ASCII, the codecs below would all read the script alike and the test
  // could not fail.
  ASSERT_TRUE(expected.contains(QChar(0x00FC))) << "the client script holds Latin-1 letters";
  // The codec is global to the process, so it is put back at the end for later tests. The loop
  // uses only non-fatal checks so that this step is reached.
  QTextCodec* const locale = QTextCodec::codecForLocale();
  for (const char* codec : {"ISO-8859-1", "US-ASCII", "UTF-8"}) {
    SCOPED_TRACE(codec);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName(codec));
    EXPECT_EQ(readClientScript(), expected);
  }
  QTextCodec::setCodecForLocale(locale);
}

TEST(HandshakeTest, CarriesBothClientScriptsLfOnlyWithoutByteOrderMark) {
  QFile source(QStringLiteral(VORN_SOURCE_DIR "/client/vornsigner.js"));
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray sourceBytes = source.readAll();
  QFile carried(QStringLiteral(":/new/rs/VornSignerJS-2.2.1.js"));
  // The file object above only holds the path; the resource has to be registered by the time it is
  // opened.
  readClientScript();  // registers the resource
  ASSERT_TRUE(carried.open(QIODevice::ReadOnly));
  const QByteArray bytes = carried.readAll();
  // Byte for byte, so a conversion of line ends or encoding on the way into the resource would
  // show.
  EXPECT_EQ(bytes, sourceBytes) << "the resource is the client library itself";
  EXPECT_FALSE(bytes.contains('\r'));
  EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
  vorn::test::shippedCardConfiguration();  // registers the service's own resources
  QFile older(QStringLiteral(":/new/rs/VornSignerJS-1.5.7.js"));
  ASSERT_TRUE(older.open(QIODevice::ReadOnly));
  EXPECT_TRUE(older.readAll().contains("XVSigner.prototype.codes"));
}

}  // namespace
