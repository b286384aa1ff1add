// Reading a certificate from octets, as from a card's certificate file, and every accessor on it.
#include <easylogging++.h>

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "fuzz-quiet-log.h"
#include "vorn-certificate.h"

INITIALIZE_EASYLOGGINGPP

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn::test::silenceLogOnce();
  const QByteArray octets(reinterpret_cast<const char*>(data), static_cast<int>(size));
  vorn::x509::Certificate record;
  int rc = 0;
  try {
    rc = vorn::x509::buildCertificateFromData(octets, &record);
  } catch (const std::length_error&) {
    return 0;  // a name value that does not convert: the documented failure of the filler
  }
  if (rc != 0) {
    if (record.x509 != nullptr || !record.serialNumber.empty()) abort();
    return 0;
  }
  X509* x = record.x509.get();
  if (x == nullptr) abort();
  vorn::x509::toHex(x);
  vorn::x509::toBase64(x);
  vorn::x509::getSHA256DigestAsBase64(x);
  vorn::x509::getPublicKeyModulus(x);
  vorn::x509::getPublicKeyExponent(x);
  vorn::x509::getPublicKeySize(x);
  char* issuer = nullptr;
  int issuerLength = 0;
  vorn::x509::getIssuerAttributesDataAsHex(x, &issuer, &issuerLength);
  vorn::x509::pkcs11CertToX509Cert(x);  // the short form renders the same names again
  const vorn::x509::Certificate copy = record;
  if (copy.x509.get() != x) abort();
  return 0;
}
