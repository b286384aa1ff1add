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

// Logs text on the logger id and checks that its line was compared, with and without the line's end.
void expectTheLibrarysLine(el::Level level, const char* id, const std::string& text) {
  const int before = CompareBuilders::compared;
  logAt(level, id, text);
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
      "Sertifika sahibi: \xc3\x87" "a\xc4\x9f" "r\xc4\xb1",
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
        expectTheLibrarysLine(level, id, text);
      }
    }
  }
}

// A logger registered later gets the service's builder, and a layout of another shape the library's own text.
TEST_F(ServiceLogTest, OtherLayoutsAreLeftToTheLibrary) {
  el::Logger* logger = el::Loggers::getLogger("other-layouts");
  ASSERT_NE(logger, nullptr);
  EXPECT_NE(typeid(*logger->logBuilder()), typeid(el::base::DefaultLogBuilder));
  const auto configureQuietly = [logger](el::ConfigurationType type, const char* value) {
    el::Configurations configuration;
    configuration.setToDefault();
    configuration.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
    configuration.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    if (value != nullptr) configuration.set(el::Level::Global, type, value);
    logger->configure(configuration);
  };
  configureQuietly(el::ConfigurationType::Format, nullptr);
  expectTheLibrarysLine(el::Level::Info, "other-layouts", "registered later");
  const struct {
    el::ConfigurationType type;
    const char* value;
  } layouts[] = {
      {el::ConfigurationType::Format, "%datetime{%Y-%M-%d %H:%m:%s} %level [%logger] %msg"},  // another date
      {el::ConfigurationType::Format, "%datetime %level %func %msg"},                        // another field
      {el::ConfigurationType::Format, "%level %msg %datetime"},                              // another order
      {el::ConfigurationType::Format, "%datetime %msg!"},                                    // text after it
      // The subsecond width alone (two digits: a clock that stands still long enough to compare).
      {el::ConfigurationType::SubsecondPrecision, "2"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.value);
    configureQuietly(layout.type, layout.value);
    expectTheLibrarysLine(el::Level::Info, "other-layouts", "left to the library");
  }
}

}  // namespace
