// Request decoding through the dispatcher: no message may crash it. The first byte chooses whether the rest is
// sent as it is or as the base64 of itself (which reaches the JSON reader more often). The UTF-8 check that lets
// a text skip the UTF-16 round trip must agree with that round trip.
#include <QString>
#include <easylogging++.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavren-utf8.h"
#include "vorn-commons.h"
#include "xvsigner-dispatcher.h"

INITIALIZE_EASYLOGGINGPP

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToFile, "false");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string message =
      (data[0] & 1) ? base64_encode(reinterpret_cast<const unsigned char*>(rest.data()),
                                    static_cast<unsigned int>(rest.size()))
                    : rest;
  // The round trip the dispatcher and the reply writer skip must be the identity wherever they skip it.
  const QByteArray again = QString::fromUtf8(rest.data(), static_cast<int>(rest.size())).toUtf8();
  const bool same = again.size() == static_cast<int>(rest.size()) && again.toStdString() == rest;
  if (vorn::xvsigner::kavren::keepsItsOctetsThroughUtf16(rest.data(), rest.size()) != same) __builtin_trap();
  const std::string reply = vorn::xvsigner::kavren::dispatchRequest(message);
  if (reply.size() < 2 || reply.front() != '[' || reply.back() != ']') __builtin_trap();
  return 0;
}
