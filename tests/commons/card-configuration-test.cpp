/*
 * Loads smart card configurations from XML and checks what the lookups make of them: from a card's
 * ATR to its card type and library, and from a library and a platform code to a driver path,
 * digest or download link. The document sits in one shared object that configure replaces, so each
 * fixture loads its own before every test: the shipped one, or a small hand-made one with odd
 * entries. Lookups answer through out parameters and the log, so tests preset those texts to see
 * whether they are touched and read the log from a mark taken just before the call.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <easylogging++.h>

#include <string>

#include "test-app.h"
#include "test-log.h"
#include "vorn-commons.h"
#include "vorn-smartcard.h"

namespace {
using namespace vorn::smartcard;

const char* kAkisAtr = "3B9F968131FE45806755454B41451212318073B3A180EA";
// Differs from the ATR above in two bytes, 12 against 92 and the final check byte EA against 6A.
// Both change by 0x80, as a check byte made by XOR requires.
const char* kAkisTwiceAtr = "3B9F968131FE45806755454B41451292318073B3A1806A";

class CardConfiguration : public testing::Test {
 protected:
  // The narrow-character overload takes the document's text, the wide one used further down takes
  // a file's path. Both return 0 on success.
  void SetUp() override { ASSERT_EQ(configure(vorn::test::shippedCardConfiguration().c_str()), 0); }
};

TEST_F(CardConfiguration, ShippedDocumentHoldsTheListedEntries) {
  EXPECT_EQ(configXMLDoc.select_nodes("/smartcard-config/libraries/library").size(), 7u);
  EXPECT_EQ(configXMLDoc.select_nodes("/smartcard-config/card-types/card-type").size(), 18u);
  // Counts entries, not distinct ATRs, so one listed twice counts twice. The log line checked in
  // ConfigureFromFileListsTheAtrs gives the same 32.
  EXPECT_EQ(configXMLDoc.select_nodes("/smartcard-config/card-types/card-type/atr").size(), 32u);
  EXPECT_EQ(configXMLDoc.select_nodes("//card-type[@name='AKIS']/atr").size(), 21u);
}

TEST_F(CardConfiguration, AtrLookups) {
  struct Case {
    const char* atr;
    const char* cardType;
    const char* library;
  } cases[] = {
      {kAkisAtr, "AKIS", "akisp11"},
      {kAkisTwiceAtr, "AKIS", "akisp11"},  // listed twice in one card type: still one match
      {"3BF2180002C10A31FE58C80874", "STARCOS", "aetpkss1"},  // the commented-out TKART line does not count
      {"3BD518008131FE7D8073C82110F4", "ALADDIN", "eTPKCS11"},
      {"3BB79400C03E31FE6553504B32339000AE", "KEYCORP", "spmp1132"},
  };
  for (const auto& c : cases) {
    // Fresh texts in each round, so a lookup that writes nothing cannot pass on the previous
    // card's answer.
    std::string library, cardType;
    findDriverForATR(c.atr, &library);
    findCardTypeForATR(c.atr, &cardType);
    EXPECT_EQ(cardType, c.cardType) << c.atr;
    EXPECT_EQ(library, c.library) << c.atr;
  }
}

TEST_F(CardConfiguration, UnknownOrLowerCaseAtrLeavesOutTextsAndLogsBoth) {
  // ATRs are compared as text, so the lower-case form of a listed one is as unknown as 3B00.
  for (std::string atr : {std::string("3B00"), QString(kAkisAtr).toLower().toStdString()}) {
    const auto mark = vorn::test::logMark();
    // The preset text shows that a failed lookup leaves its out parameter alone instead of
    // clearing it.
    std::string library = "kept", cardType;
    findDriverForATR(atr, &library);
    findCardTypeForATR(atr, &cardType);
    EXPECT_EQ(library, "kept");
    EXPECT_EQ(cardType, "");
    const std::string log = vorn::test::logSince(mark);
    EXPECT_NE(log.find("SmartCard : No library is defined for the ATR " + atr), std::string::npos) << log;
    EXPECT_NE(log.find("SmartCard : No card type is defined for the ATR " + atr), std::string::npos) << log;
  }
}

TEST_F(CardConfiguration, DriverPathPerPlatform) {
  // One akisp11 path is expected below the running program's directory, so it has to be worked out
  // at run time.
  const QString app = QCoreApplication::applicationDirPath();
  struct Case {
    int code;
    const char* library;
    QString path;
  } cases[] = {
      {4, "akisp11", "/usr/local/lib/libakisp11.dylib"},
      {3, "gclib", "/usr/local/lib/gclib.dylib"},
      {6, "akisp11", app + "/drivers/akis/x64/libakisp11.so"},
      {6, "aetpkss1", "/usr/lib/libeTPkcs11.so"},
      {6, "eTPKCS11", ""},
      {2, "akisp11", ""},  // no library has a Windows_x64 entry
      {5, "akisp11", ""},
      {4, "cryptoki", ""},  // named only by a card type
  };
  for (const auto& c : cases) {
    const auto mark = vorn::test::logMark();
    // Starts empty for each case, because the lookup appends to the text it is given.
    QString out;
    findDriverPathOfLibrary(c.code, c.library, &out);
    EXPECT_EQ(out, c.path) << c.code << " " << c.library;
    const std::string log = vorn::test::logSince(mark);
    // An empty path stands for a failed lookup, which must be logged as such and not as a driver
    // path that happens to be empty.
    if (c.path.isEmpty())
      EXPECT_NE(log.find(std::string("SmartCard : No driver path is defined for ") + c.library), std::string::npos);
    else
      EXPECT_NE(log.find("SmartCard : Driver path of library " + std::string(c.library) + " is: " +
                         c.path.toStdString()),
                std::string::npos)
          << log;
  }
}

TEST_F(CardConfiguration, DriverPathIsAppendedToWhatTheTextHolds) {
  const auto mark = vorn::test::logMark();
  QString out = "prefix:";
  findDriverPathOfLibrary(4, "dkck201", &out);
  EXPECT_EQ(out, "prefix:/usr/local/lib/dkck201.dylib");
  // The log shows the whole text after appending, prefix included, not just the path found.
  EXPECT_NE(vorn::test::logSince(mark).find("is: prefix:/usr/local/lib/dkck201.dylib"), std::string::npos);
}

TEST_F(CardConfiguration, NullLibraryNameFindsNothingAndLaterLinesStillReachTheLog) {
  const auto mark = vorn::test::logMark();
  QString path = "kept";
  std::string digest = "kept", cardType;
  findDriverPathOfLibrary(6, nullptr, &path);
  findDriverDigestSHA256OfLibrary(4, nullptr, &digest);
  // Writing a null char pointer to a stream can leave the stream in a failed state that swallows
  // later output. This ordinary lookup must still log its result after the two calls with a null
  // name.
  findCardTypeForATR(kAkisAtr, &cardType);
  EXPECT_EQ(path, "kept");
  EXPECT_EQ(digest, "kept");
  const std::string log = vorn::test::logSince(mark);
  EXPECT_NE(log.find("SmartCard : No driver path is defined for \n"), std::string::npos) << log;
  EXPECT_NE(log.find("SmartCard : No digest is defined for \n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("SmartCard : Cardtype for ATR ") + kAkisAtr + " is: AKIS"), std::string::npos) << log;
}

// Replaces the base class's SetUp without calling it, so the shipped document is not loaded. The
// directory belongs to the single test and is removed with the fixture.
class HandMadeConfiguration : public CardConfiguration {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    existing_ = dir_.filePath("present.so");
    // Opening for writing creates the file. It stays empty, since the tests need it only to exist.
    QFile f(existing_);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Each entry serves one case: "deep" sits a level lower and has an existing file, the file of
    // "absent" is never made, and "twice" has two drivers for one platform. The ATR 3B02 belongs
    // to two card types, and NOLIB names no library.
    const std::string doc = R"(<?xml version="1.0"?>
<smartcard-config>
  <libraries>
    <group>
      <library name="deep">
        <driver operatingSystem="Linux_x64" path=")" + existing_.toStdString() + R"("/>
        <driver operatingSystem="MacOSX_64" path="rel/deep.dylib">
          <digestSHA256>abc123</digestSHA256>
          <downloadLink>https://example.invalid/deep</downloadLink>
        </driver>
      </library>
    </group>
    <library name="absent"><driver operatingSystem="Linux_x64" path=")" + dir_.filePath("gone.so").toStdString() + R"("/></library>
    <library name="twice"><driver operatingSystem="Linux_x64" path="/a"/><driver operatingSystem="Linux_x64" path="/b"/></library>
  </libraries>
  <card-types>
    <card-type name="ONE"><lib name="deep"/><atr value="3B01"/><atr value="3B02"/></card-type>
    <card-type name="TWO"><lib name="absent"/><atr value="3B02"/></card-type>
    <card-type name="NOLIB"><atr value="3B03"/></card-type>
  </card-types>
</smartcard-config>)";
    ASSERT_EQ(configure(doc.c_str()), 0);
  }
  QTemporaryDir dir_;
  QString existing_;
};

// The ATR 3B02 is listed under ONE and TWO, and neither is picked. The library lookup stays
// silent, so the log holds neither a found nor a missing library line. The double blank in the
// expected message is part of the logged text.
TEST_F(HandMadeConfiguration, AmbiguousAtrIsNoMatchAndOnlyTheCardTypeQueryLogsIt) {
  const auto mark = vorn::test::logMark();
  std::string library, cardType;
  findDriverForATR("3B02", &library);
  findCardTypeForATR("3B02", &cardType);
  EXPECT_EQ(library, "");
  EXPECT_EQ(cardType, "");
  const std::string log = vorn::test::logSince(mark);
  EXPECT_NE(log.find("SmartCard : Multiple card type definitions for the  ATR 3B02"), std::string::npos);
  EXPECT_EQ(log.find("Library for ATR"), std::string::npos);
  EXPECT_EQ(log.find("No library is defined"), std::string::npos);
}

TEST_F(HandMadeConfiguration, CardTypeWithoutLibGivesEmptyLibrary) {
  std::string library = "kept";
  findDriverForATR("3B03", &library);
  // The card type is found but names no library, so the preset text is overwritten with an empty
  // one. An unknown ATR would have left it as it was.
  EXPECT_EQ(library, "");
}

TEST_F(HandMadeConfiguration, LibraryAtAnyDepthRelativePathsMadeAbsoluteAmbiguityIgnored) {
  QString deep, relative, twice;
  findDriverPathOfLibrary(6, "deep", &deep);
  EXPECT_EQ(deep, existing_);
  findDriverPathOfLibrary(4, "deep", &relative);
  // Only the two ends are checked, so the test does not fix which directory the relative path is
  // resolved against.
  EXPECT_TRUE(relative.startsWith('/'));
  EXPECT_TRUE(relative.endsWith("rel/deep.dylib"));
  findDriverPathOfLibrary(6, "twice", &twice);
  // Two drivers match Linux_x64, and neither /a nor /b is taken.
  EXPECT_EQ(twice, "");
}

TEST_F(HandMadeConfiguration, InstalledDriversAreThoseWhoseFileExists) {
  std::vector<SmartCard> drivers;
  listInstalledSmartCardDrivers(&drivers);
  // Of the three libraries with Linux_x64 drivers, only "deep" remains: gone.so does not exist and
  // "twice" is ambiguous.
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].library, "deep");
  EXPECT_EQ(drivers[0].driverPath, existing_.toStdString());
  EXPECT_EQ(drivers[0].driverPathW, existing_.toStdWString());
  // The list is built from libraries without a card at hand, so the card type stays empty.
  EXPECT_EQ(drivers[0].cardType, "");
}

TEST_F(HandMadeConfiguration, DigestAndDownloadLinkKnowTheFirstFourCodesOnly) {
  std::string digest, link, none = "kept";
  findDriverDigestSHA256OfLibrary(4, "deep", &digest);
  findDownloadLinkOfLibrary(3, "deep", &link);
  // Code 6 does find a driver path for this library, yet here it must leave the preset text alone.
  findDriverDigestSHA256OfLibrary(6, "deep", &none);
  EXPECT_EQ(digest, "abc123");
  EXPECT_EQ(link, "https://example.invalid/deep");
  EXPECT_EQ(none, "kept");
}

TEST_F(HandMadeConfiguration, MalformedTextFailsToParse) {
  EXPECT_EQ(configure("<smartcard-config><libraries>"), 1);
  EXPECT_EQ(configure(""), 1);
  std::string cardType;
  // There is no result to check here; the call only has to return after a failed parse.
  findCardTypeForATR("3B01", &cardType);  // queries still run on what is left
  SUCCEED();
}

TEST_F(HandMadeConfiguration, ConfigureFromFileListsTheAtrs) {
  const QString path = dir_.filePath("config.xml");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(vorn::test::shippedCardConfiguration().c_str());
  // Closed before configure reads the file by its path, so that buffered text is on disk.
  f.close();
  // If the base stuck to the logger's stream, the count 32 below would be written as 20.
  LOG(INFO) << "a line that leaves " << std::hex << "hexadecimal set";
  const auto mark = vorn::test::logMark();
  EXPECT_EQ(configure(path.toStdWString().c_str()), 0);
  const std::string log = vorn::test::logSince(mark);
  EXPECT_NE(log.find("SmartCard : Supported Smart Cards: 32"), std::string::npos);
  EXPECT_NE(log.find(std::string("SmartCard : ATR: ") + kAkisAtr), std::string::npos);
  // A missing file gives the same code as text that does not parse.
  EXPECT_EQ(configure(dir_.filePath("missing.xml").toStdWString().c_str()), 1);
}

}  // namespace
