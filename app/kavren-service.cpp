#include "kavren-service.h"

#include <QAbstractEventDispatcher>
#include <QFile>
#include <QTextStream>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include "kavren-log.h"
#include "vorn-log.h"
#include "vorn-smartcard.h"

// The resources are compiled into the static library; a program linking it must register them.
static void initServiceResources() { Q_INIT_RESOURCE(resources); }

namespace {

volatile std::sig_atomic_t crashHandlerEntered = 0;
// The log file, opened before any crash; a roll-over puts the new file under the same number (dup2).
int crashLogDescriptor = -1;
// The log file's stream buffer: the lines it still holds are written out before the crash line.
std::filebuf* heldLines = nullptr;
// Local time minus UTC in seconds, refreshed outside the handler (the time-zone lookup takes a lock).
std::atomic<long> utcOffsetSeconds{0};
std::atomic<long long> utcOffsetCheckedAt{0};
static_assert(std::atomic<long>::is_always_lock_free, "the crash handler reads the offset without a lock");

long localUtcOffset(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

void refreshUtcOffset() {
  const std::time_t now = std::time(nullptr);
  if (now - utcOffsetCheckedAt.load() < 60) return;
  utcOffsetCheckedAt = now;
  utcOffsetSeconds = localUtcOffset(now);
}

// Every log line keeps the offset fresh, so a change of daylight saving time reaches the crash line.
class UtcOffsetRefresh : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData* /*data*/) override { refreshUtcOffset(); }
};

std::size_t appendText(char* out, std::size_t at, std::size_t size, const char* text) {
  while (*text != '\0' && at < size) out[at++] = *text++;
  return at;
}

std::size_t appendNumber(char* out, std::size_t at, std::size_t size, long long value, int width) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0 && n < 20);
  while (n < width && n < 20) digits[n++] = '0';
  if (negative && at < size) out[at++] = '-';
  while (n > 0 && at < size) out[at++] = digits[--n];
  return at;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civilFromDays(long long days, long long* year, int* month, int* day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long shifted = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  *month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

// The logger's date and time layout, "%Y-%M-%d %H:%m:%s,%g" with milliseconds.
std::size_t appendLogTime(char* out, std::size_t at, std::size_t size, long long year, int month, int day,
                          int hour, int minute, int second, int milliseconds) {
  const struct {
    long long value;
    int width;
    const char* after;
  } fields[] = {{year, 4, "-"},  {month, 2, "-"},  {day, 2, " "},        {hour, 2, ":"},
                {minute, 2, ":"}, {second, 2, ","}, {milliseconds, 3, ""}};
  for (const auto& field : fields) {
    at = appendNumber(out, at, size, field.value, field.width);
    at = appendText(out, at, size, field.after);
  }
  return at;
}

constexpr char kDateTimeField[] = "%datetime";
constexpr char kMessageField[] = "%msg";
constexpr std::size_t kDateTimeFieldLength = sizeof kDateTimeField - 1;
constexpr std::size_t kMessageFieldLength = sizeof kMessageField - 1;

// "%datetime", then text with no other field, then "%msg"; the date and time in milliseconds as appendLogTime
// writes them.
bool isServiceLayout(const el::base::LogFormat& layout, int subsecondWidth) {
  const std::string& text = layout.format();
  return layout.dateTimeFormat() == "%Y-%M-%d %H:%m:%s,%g" && subsecondWidth == 3 &&
         text.size() >= kDateTimeFieldLength + kMessageFieldLength &&
         text.compare(0, kDateTimeFieldLength, kDateTimeField) == 0 &&
         text.find('%', kDateTimeFieldLength) == text.size() - kMessageFieldLength &&
         text.compare(text.size() - kMessageFieldLength, kMessageFieldLength, kMessageField) == 0;
}

// The service's line layout, "%datetime %level [%logger] %msg" (the configured layout already holds the level and
// the logger), built without the library's search and replace for each field. Any other layout goes to the
// library's own builder.
class LineBuilder : public el::LogBuilder {
 public:
  el::base::type::string_t build(const el::LogMessage* message, bool appendNewLine) const override {
    el::base::TypedConfigurations* configuration = message->logger()->typedConfigurations();
    const el::base::LogFormat& layout = configuration->logFormat(message->level());
    if (!isServiceLayout(layout, configuration->subsecondPrecision(message->level()).m_width)) {
      return library_.build(message, appendNewLine);
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    thread_local std::time_t second = -1;  // the time-zone conversion once per second and thread
    thread_local std::tm local{};
    if (now.tv_sec != second) {
      localtime_r(&now.tv_sec, &local);
      second = now.tv_sec;
    }
    char date[40];
    const std::size_t length =
        appendLogTime(date, 0, sizeof date, local.tm_year + 1900LL, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
    const std::string& text = layout.format();
    const std::size_t between = text.size() - kDateTimeFieldLength - kMessageFieldLength;
    std::string line;
    line.reserve(length + between + message->message().size() + 1);
    line.append(date, length).append(text, kDateTimeFieldLength, between).append(message->message());
    if (appendNewLine) line += '\n';
    return line;
  }

 private:
  el::base::DefaultLogBuilder library_;
};

// A new line first when the file does not end with one: the crash line stands alone.
bool logEndsMidLine(int fd) {
  if (lseek(fd, -1, SEEK_END) < 0) return false;
  char last = '\n';
  return read(fd, &last, 1) == 1 && last != '\n';
}

void writeAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

// The octets a stream buffer holds: its protected put area, read through a member pointer of a derived class.
struct HeldOctets : std::filebuf {
  static const char* begin(const std::filebuf* buffer) { return (buffer->*(&HeldOctets::pbase))(); }
  static const char* end(const std::filebuf* buffer) { return (buffer->*(&HeldOctets::pptr))(); }
};

// Best effort without the logger's lock: another thread may be adding a line meanwhile.
void writeHeldLines(int fd) {
  const std::filebuf* buffer = heldLines;
  if (buffer == nullptr) return;
  const char* begin = HeldOctets::begin(buffer);
  const char* end = HeldOctets::end(buffer);
  if (begin != nullptr && end > begin) writeAll(fd, begin, static_cast<std::size_t>(end - begin));
}

void writeCrashLine(int sig) {
  const int fd = crashLogDescriptor;
  if (fd < 0) return;
  writeHeldLines(fd);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char line[160];
  std::size_t length = 0;
  if (logEndsMidLine(fd)) line[length++] = '\n';
  length += vorn::xvsigner::kavren::formatCrashLine(line + length, sizeof line - length, now.tv_sec,
                                                    static_cast<int>(now.tv_nsec / 1000000),
                                                    utcOffsetSeconds.load(), sig);
  writeAll(fd, line, length);
}

// easylogging++ closes the full file, calls this, then opens the file name again, truncated.
void rollOutLogFile(const char* fileName, std::size_t /*size*/) {
  const std::string rolled = std::string(fileName) + ".1";
  std::rename(fileName, rolled.c_str());
  const int fresh = open(fileName, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fresh < 0) return;
  if (crashLogDescriptor >= 0) dup2(fresh, crashLogDescriptor);
  close(fresh);
}

}  // namespace

void SignalHandler(int sig) {
  // The default action comes back first: a fault while the line is written ends the process at once.
  std::signal(SIGSEGV, SIG_DFL);
  std::signal(SIGABRT, SIG_DFL);
  if (crashHandlerEntered == 0) {
    crashHandlerEntered = 1;
    writeCrashLine(sig);
  }
  std::raise(sig);  // blocked while the handler runs: delivered, with the default action, when it returns
}

void EndSignalHandler(int sig) {
  std::signal(sig, SIG_DFL);
  if (crashHandlerEntered == 0 && crashLogDescriptor >= 0) writeHeldLines(crashLogDescriptor);
  std::raise(sig);  // delivered with the default action once the handler returns
}

namespace vorn::xvsigner::kavren {
namespace {

void writeStartBanner() {
  VORN_LOG(INFO, Kavren) << separatorLine;
  VORN_LOG(INFO, Kavren) << "VornSignerService Started Successfully";
  VORN_LOG(INFO, Kavren) << separatorLine;
}

}  // namespace

QString pluginFolderPath(const QString& executableFolder) { return executableFolder + "/../../../Plugins"; }

QString logFilePath(const QString& executableFolder) {
  return executableFolder + "/../../../logs/vornsigner-kavren.log";
}

void configureServiceLogging(const QString& logFile, std::size_t maxFileBytes) {
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToFile, "true");
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Filename, QFile::encodeName(logFile).toStdString());
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
  // One write per request instead of one per line; the threshold is never reached between two flushes.
  el::Loggers::reconfigureAllLoggers(el::Level::Info, el::ConfigurationType::LogFlushThreshold, "1000000");
  std::vector<std::string> ids;
  el::Loggers::populateAllLoggerIds(&ids);
  el::LogBuilderPtr builder = std::make_shared<LineBuilder>();
  for (const std::string& id : ids) el::Loggers::getLogger(id)->setLogBuilder(builder);
  el::Loggers::setDefaultLogBuilder(builder);  // for loggers registered later
  if (maxFileBytes > 0) {  // the size is checked each time the held lines are written out, not per line
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::MaxLogFileSize, std::to_string(maxFileBytes));
    el::Helpers::installPreRollOutCallback(rollOutLogFile);
  }
}

void flushLogWhenIdle() {
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [] { vorn::log::flush(); });
  }
}

std::size_t formatCrashLine(char* buffer, std::size_t size, long long epochSeconds, int milliseconds,
                            long utcOffset, int sig) {
  const long long local = epochSeconds + utcOffset;
  long long days = local / 86400;
  long long secondOfDay = local % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  long long year = 0;
  int month = 0, day = 0;
  civilFromDays(days, &year, &month, &day);
  // The logger's own layout: the date and time, " ERROR [default] " and the message.
  std::size_t at = appendLogTime(buffer, 0, size, year, month, day, static_cast<int>(secondOfDay / 3600),
                                 static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60),
                                 milliseconds);
  at = appendText(buffer, at, size, " ERROR [default] Catastrophic error occurred with signal ");
  at = appendNumber(buffer, at, size, sig, 1);
  at = appendText(buffer, at, size, "\n");
  return at;
}

void installCrashHandlers() {
  const std::time_t now = std::time(nullptr);
  utcOffsetSeconds = localUtcOffset(now);
  utcOffsetCheckedAt = now;
  el::Helpers::installLogDispatchCallback<UtcOffsetRefresh>("crash-clock");
  el::Logger* logger = el::Loggers::getLogger("default");
  if (crashLogDescriptor < 0 && logger != nullptr && logger->typedConfigurations()->toFile(el::Level::Error)) {
    const std::string file = logger->typedConfigurations()->filename(el::Level::Error);
    crashLogDescriptor = open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (crashLogDescriptor < 0) VORN_LOG(ERROR, Kavren) << "Cannot open the log file for the crash handler";
    // The logger keeps this stream across roll-overs (it closes and opens the same one).
    if (auto* stream = logger->typedConfigurations()->fileStream(el::Level::Error)) heldLines = stream->rdbuf();
  }
  std::signal(SIGSEGV, SignalHandler);
  std::signal(SIGABRT, SignalHandler);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) std::signal(sig, EndSignalHandler);
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void configureHeap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
#endif
}

void releaseFreeMemoryAfter(std::size_t messageBytes) {
  if (messageBytes >= kReleaseAfterBytes) releaseFreeMemory();
}

namespace {
qint64 spentInActionsMs = 0;  // the event loop's thread only
}  // namespace

qint64 actionTimeMs() { return spentInActionsMs; }

ActionTime::ActionTime() { clock.start(); }

ActionTime::~ActionTime() { spentInActionsMs += clock.elapsed(); }

unsigned long long raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    VORN_LOG(ERROR, Kavren) << "getrlimit(RLIMIT_NOFILE) failed: errno " << std::dec << errno;
    return 0;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      VORN_LOG(ERROR, Kavren) << "setrlimit(RLIMIT_NOFILE) failed: errno " << std::dec << errno;
      limit.rlim_cur = before;
    }
  }
  VORN_LOG(INFO, Kavren) << "Open file limit: " << std::dec << static_cast<unsigned long long>(limit.rlim_cur);
  return limit.rlim_cur;
}

void startService() {
  initServiceResources();
  QFile resource(QStringLiteral(":/new/rs/smartcard-config.xml"));
  resource.open(QIODevice::ReadOnly | QIODevice::Text);  // a missing resource reads as empty text
  QTextStream stream(&resource);
  stream.setCodec("UTF-8");
  const QByteArray text = stream.readAll().toUtf8();
  vorn::smartcard::configure(text.constData());
  writeStartBanner();
}

void startService(const wchar_t* path) {
  vorn::smartcard::configure(path);
  writeStartBanner();
}

}  // namespace vorn::xvsigner::kavren
