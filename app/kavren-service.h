#pragma once
// Start-up of the service: paths of the bundle, the log set-up, the crash handler and the card configuration.
#include <QElapsedTimer>
#include <QString>

#include <cstddef>
#include <string>

// Crash handler for SIGSEGV and SIGABRT: writes out the lines the log still holds, then one ERROR line, with
// async-signal-safe calls only, then ends the process with the same signal.
void SignalHandler(int sig);
// For SIGTERM, SIGINT and SIGHUP: writes out the lines the log still holds, then ends the process as the signal's
// default action does.
void EndSignalHandler(int sig);

namespace vorn::xvsigner::kavren {

constexpr quint16 servicePort = 16356;

// Folders three levels above the executable's folder (the folder that holds the bundle).
QString pluginFolderPath(const QString& executableFolder);
QString logFilePath(const QString& executableFolder);

// Sends every registered logger to the file, and not to standard output; lines in the default layout are built
// by the service (the library's text, without its search and replace). With maxFileBytes above 0 the file rolls
// over once it has reached that size, checked whenever lines are written out: the full file becomes <file>.1
// (replacing the older one) and a new file starts. INFO lines are held until vorn::log::flush (the reply of each
// request, flushLogWhenIdle, a worker left behind); a line of any other level writes out at once, with every line
// before it.
void configureServiceLogging(const QString& logFile, std::size_t maxFileBytes = 0);
// Writes out the held lines whenever the calling thread's event loop is about to wait.
void flushLogWhenIdle();
// Opens the crash line's descriptor on the default logger's file, then installs SignalHandler for SIGSEGV and
// SIGABRT, and EndSignalHandler for SIGTERM, SIGINT and SIGHUP.
void installCrashHandlers();
// The crash line as the handler writes it, for a time in seconds and milliseconds since the epoch and an offset
// of local time from UTC in seconds. Formats into buffer without locks or allocation; returns its length.
std::size_t formatCrashLine(char* buffer, std::size_t size, long long epochSeconds, int milliseconds,
                            long utcOffsetSeconds, int sig);

// Gives the heap's free memory back to the system: the allocator would otherwise keep tens of megabytes of what a
// large message left while the service waits. releaseFreeMemoryAfter does it once a message (a request or a reply)
// of at least kReleaseAfterBytes is done with.
constexpr std::size_t kReleaseAfterBytes = 256 * 1024;
void releaseFreeMemory();
void releaseFreeMemoryAfter(std::size_t messageBytes);
// Blocks of kMappedBlockBytes or more are mapped on their own and go back to the system as soon as they are
// freed, so that the forms of a megabyte request (frame, UTF-16 text, reply) do not stay resident in the heap while
// the next form is made; the allocator's own threshold would rise to 32 MiB after the first large block. Called
// once, before anything is allocated.
constexpr std::size_t kMappedBlockBytes = 1536 * 1024;
void configureHeap();

// The time the event loop's thread has spent in actions since the start, in ms. An action holds the thread (a card,
// a PIN typed on a reader's pad): a limit on how long a client takes leaves that time out, as nothing of the
// client's was read meanwhile. ActionTime adds its own life to it.
qint64 actionTimeMs();
class ActionTime {
 public:
  ActionTime();
  ~ActionTime();
  ActionTime(const ActionTime&) = delete;
  ActionTime& operator=(const ActionTime&) = delete;

 private:
  QElapsedTimer clock;
};

// Raises the soft limit of open files to the hard limit; returns the soft limit in force afterwards.
unsigned long long raiseOpenFileLimit();

// Loads the embedded card configuration and writes the start banner.
void startService();
// Loads the card configuration from a file and writes the start banner; nothing in the service calls it.
void startService(const wchar_t* path);

}  // namespace vorn::xvsigner::kavren
