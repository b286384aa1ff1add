/*
 * Brings the service up in a fixed order, heap first and server last, then hands control to the Qt
 * event loop until it quits.
 */
#include <QCoreApplication>
#include <QFile>
#include <easylogging++.h>

#include "kavren-service.h"
#include "xvsigner-kavren.h"

INITIALIZE_EASYLOGGINGPP

int main(int argc, char** argv) {
  using namespace vorn::xvsigner::kavren;
  configureHeap();
  QCoreApplication app(argc, argv);
  const QString executableFolder = QCoreApplication::applicationDirPath();
  QCoreApplication::addLibraryPath(pluginFolderPath(executableFolder));
  const QFile logFile(logFilePath(executableFolder));  // holds the name; the logger writes the file
  configureServiceLogging(logFile.fileName(), static_cast<std::size_t>(readServiceLimits().maxLogFileBytes));
  flushLogWhenIdle();
  // After the log set-up, because the crash line's descriptor is opened on the file configured
  // there.
  installCrashHandlers();
  startService();
  raiseOpenFileLimit();
  XVSignerKavrenServer server(servicePort, nullptr);
  return app.exec();
}
