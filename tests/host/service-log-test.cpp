// The service's log set-up builds each line itself: the text must be the library's own, byte for byte.
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <QString>

#include <string>
#include <typeinfo>

#include "kavren-service.h"
#include "test-log.h"

namespace {

// Compares, for every message logged, the logger's builder with the library's own, with and without the line's
// end, each while the library's clock stood on one millisecond.
class CompareBuilders : public el::LogDispatchCallback {
 public:
  static int compared;

 protected:
  void handle(const el::LogDispatchData* data) override {
    const el::LogMessage* message = data->logMessage();
    const el::base::DefaultLogBuilder library;
    for (const bool newLine : {true, false}) {
      SCOPED_TRACE(newLine ? "with the line's end" : "without the line's end");
      int attempt = 0;
      for (; attempt < 100; ++attempt) {
        const std::string before = library.build(message, newLine);
        const std::string built = message->logger()->logBuilder()->build(message, newLine);
        if (library.build(message, newLine) != before) continue;  // the millisecond changed meanwhile
        EXPECT_EQ(built, before);
        ++compared;
        break;
      }
      EXPECT_LT(attempt, 100) << "the clock never stood still for one line";
    }
  }
};
int CompareBuilders::compared = 0;

void logAt(el::Level level, const char* id, const std::string& text) {
  switch (level) {
    case el::Level::Info: CLOG(INFO, id) << text; break;
    case el::Level::Error: CLOG(ERROR, id) << text; break;
    case el::Level::Warning: CLOG(WARNING, id) << text; break;
    case el::Level::Debug: CLOG(DEBUG, id) << text; break;
    case el::Level::Fatal: CLOG(FATAL, id) << text; break;
    case el::Level::Trace: CLOG(TRACE, id) << text; break;
    default: CVLOG(1, id) << text; break;
  }
}

// Logs text at INFO on the logger id and checks that its line was compared.
void expectTheLibrarysLine(const char* id, const std::string& text) {
  const int before = CompareBuilders::compared;
  logAt(el::Level::Info, id, text);
  EXPECT_EQ(CompareBuilders::compared, before + 2);
}

class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::xvsigner::kavren::configureServiceLogging(QString::fromStdString(vorn::test::logFilePath()));
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    el::Loggers::setVerboseLevel(9);
    el::Helpers::installLogDispatchCallback<CompareBuilders>("compare-builders");
  }
  void TearDown() override { el::Helpers::uninstallLogDispatchCallback<CompareBuilders>("compare-builders"); }
};

TEST_F(ServiceLogTest, LinesAreTheLibrarysOwnForEveryLevelLoggerAndMessage) {
  const std::string messages[] = {
      "",
      "PKCS11 : Signing completed",
      "100% done: %msg %datetime %level %logger %%",  // fields inside a message stay as they are
      "Sertifika sahibi: \xc3\x87a\xc4\x9f\x72\xc4\xb1",
      "two\nlines\r",
      std::string(10000, 'x'),
  };
  const el::Level levels[] = {el::Level::Info,  el::Level::Error, el::Level::Warning, el::Level::Debug,
                              el::Level::Fatal, el::Level::Trace, el::Level::Verbose};
  for (const char* id : {"default", "performance"}) {
    el::Logger* logger = el::Loggers::getLogger(id);
    ASSERT_NE(logger, nullptr);
    EXPECT_NE(typeid(*logger->logBuilder()), typeid(el::base::DefaultLogBuilder)) << id;
    for (const el::Level level : levels) {
      for (const std::string& text : messages) {
        SCOPED_TRACE(std::string(id) + " " + el::LevelHelper::convertToString(level) + " " + text.substr(0, 40));
        const int before = CompareBuilders::compared;
        logAt(level, id, text);
        EXPECT_EQ(CompareBuilders::compared, before + 2);
      }
    }
  }
}

// A logger registered later gets the service's builder, and a layout of another shape the library's own text.
TEST_F(ServiceLogTest, OtherLayoutsAreLeftToTheLibrary) {
  el::Logger* logger = el::Loggers::getLogger("other-layouts");
  ASSERT_NE(logger, nullptr);
  EXPECT_NE(typeid(*logger->logBuilder()), typeid(el::base::DefaultLogBuilder));
  expectTheLibrarysLine("other-layouts", "registered later");
  const char* layouts[][2] = {
      {"%datetime %level [%logger] %msg", "%Y-%M-%d %H:%m:%s"},  // another date and time
      {"%datetime %level %func %msg", "%Y-%M-%d %H:%m:%s,%g"},   // another field in between
      {"%level %msg %datetime", "%Y-%M-%d %H:%m:%s,%g"},         // another order
      {"%datetime %msg!", "%Y-%M-%d %H:%m:%s,%g"},               // text after the message
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout[0]);
    el::Configurations configuration;
    configuration.setToDefault();
    configuration.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
    configuration.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    configuration.set(el::Level::Global, el::ConfigurationType::Format,
                      std::string(layout[0]).replace(std::string(layout[0]).find("%datetime"), 9,
                                                     std::string("%datetime{") + layout[1] + "}"));
    logger->configure(configuration);
    expectTheLibrarysLine("other-layouts", "left to the library");
  }
  // The subsecond width alone (two digits: a clock that stands still long enough to compare).
  el::Configurations configuration;
  configuration.setToDefault();
  configuration.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
  configuration.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
  configuration.set(el::Level::Global, el::ConfigurationType::SubsecondPrecision, "2");
  logger->configure(configuration);
  expectTheLibrarysLine("other-layouts", "hundredths");
}

}  // namespace
