#include "kavren-service.h"

#include <QFile>
#include <QTextStream>

#include <csignal>

#include "kavren-log.h"
#include "vorn-log.h"
#include "vorn-smartcard.h"

// The resources are compiled into the static library; a program linking it must register them.
static void initServiceResources() { Q_INIT_RESOURCE(resources); }

namespace {
volatile std::sig_atomic_t crashHandlerEntered = 0;
}

void SignalHandler(int sig) {
  // The default action comes back first: a fault while the line is written ends the process at once.
  std::signal(SIGSEGV, SIG_DFL);
  std::signal(SIGABRT, SIG_DFL);
  if (crashHandlerEntered == 0) {
    crashHandlerEntered = 1;
    LOG(ERROR) << "Catastrophic error occurred with signal " << std::dec << sig;
    el::Loggers::flushAll();
  }
  std::raise(sig);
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

void configureServiceLogging(const QString& logFile) {
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToFile, "true");
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Filename, QFile::encodeName(logFile).toStdString());
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
}

void installCrashHandlers() {
  std::signal(SIGSEGV, SignalHandler);
  std::signal(SIGABRT, SignalHandler);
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
