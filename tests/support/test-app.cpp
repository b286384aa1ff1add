#include "test-app.h"

#include <QFile>

static void initResources() { Q_INIT_RESOURCE(resources); }

namespace vorn::test {
std::string shippedCardConfiguration() {
  initResources();
  QFile file(":/new/rs/smartcard-config.xml");
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}
}  // namespace vorn::test
