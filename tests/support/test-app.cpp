/*
 * Loads the embedded card configuration and keeps Qt's event loop turning while a test waits.
 */
#include "test-app.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

// Q_INIT_RESOURCE declares a function, so it must be used outside any namespace.
static void initResources() { Q_INIT_RESOURCE(resources); }

namespace vorn::test {
std::string shippedCardConfiguration() {
  initResources();
  QFile file(":/new/rs/smartcard-config.xml");
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

// The condition is tested before the clock, so one that already holds succeeds even with ms at 0.
bool spinUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}
}  // namespace vorn::test
