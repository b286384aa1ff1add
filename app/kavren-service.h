#pragma once
// Start-up of the service: paths of the bundle, the log set-up, the crash handler and the card configuration.
#include <QString>

// Crash handler for SIGSEGV and SIGABRT: writes one ERROR line, then ends the process with the same signal.
void SignalHandler(int sig);

namespace vorn::xvsigner::kavren {

constexpr quint16 servicePort = 16356;

// Folders three levels above the executable's folder (the folder that holds the bundle).
QString pluginFolderPath(const QString& executableFolder);
QString logFilePath(const QString& executableFolder);

// Sends every registered logger to the file, and not to standard output.
void configureServiceLogging(const QString& logFile);
// Installs SignalHandler for SIGSEGV, then SIGABRT.
void installCrashHandlers();

// Loads the embedded card configuration and writes the start banner.
void startService();
// Loads the card configuration from a file and writes the start banner; nothing in the service calls it.
void startService(const wchar_t* path);

}  // namespace vorn::xvsigner::kavren
