#include <QCoreApplication>
#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return app.exec();
}
