#pragma once
// The process-wide logger and the prefix of every module; a line is VORN_LOG(INFO, PKCS11) << "text".
// Pieces of a line are joined without separators. PINs, signatures and signed documents are never logged.
#include <easylogging++.h>

namespace vorn::log::prefix {
inline constexpr char Kavren[] = "Kavren: ";          // service host
inline constexpr char XVSigner[] = "XVSigner : ";     // actions
inline constexpr char PKCS11[] = "PKCS11 : ";         // PKCS#11 drivers
inline constexpr char SmartCard[] = "SmartCard : ";   // card configuration
inline constexpr char PCSC[] = "PCSC: ";              // PC/SC access
inline constexpr char CAdES[] = "CAdES : ";           // CMS signatures
inline constexpr char XaDES[] = "XaDES : ";           // XML signatures
inline constexpr char Certificate[] = "Certificate : ";
inline constexpr char Asn1[] = "asn1 : ";
inline constexpr char Vorn[] = "vorn: ";              // conversions and executor
}  // namespace vorn::log::prefix

#define VORN_LOG(level, module) LOG(level) << ::vorn::log::prefix::module

namespace vorn::log {
// Writes out the lines the logger still holds. The service holds INFO lines until its request ends or
// it waits for work (a line of any other level writes out at once, with every line before it).
inline void flush() {
  el::Logger* logger = el::Loggers::getLogger("default", false);
  if (logger == nullptr) return;
  logger->acquireLock();  // the writers' lock: no line is half-way in the stream meanwhile
  if (logger->typedConfigurations()->toFile(el::Level::Info)) {
    // The logger's own flush: the stream written out, then the roll-over check of a size-limited file.
    auto* stream = logger->typedConfigurations()->fileStream(el::Level::Info);
    if (stream != nullptr) logger->flush(el::Level::Info, stream);
  }
  logger->releaseLock();
}
}  // namespace vorn::log
