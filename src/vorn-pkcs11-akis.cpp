// The "akisp11" path of the signing steps. The AKIS card operations are not part of this build
// yet: the lookup finds no certificate and the signing fails with the signer-initialisation code.
#include "vorn-pkcs11-akis.h"

#include <easylogging++.h>

#include <stdexcept>

namespace vorn::xvsigner::pkcs11 {
namespace {
constexpr const char* kPrefix = "PKCS11 : ";
constexpr int kCannotInitializeSigner = 2;
}  // namespace

vorn::x509::Certificate akisCertificateWithSerialNumber(SignerContext* context, const std::string& serialNumber) {
  LOG(ERROR) << kPrefix << "AKIS card operations are not available: no certificate " << serialNumber
             << " from the reader at position " << context->slotId;
  throw std::out_of_range("no AKIS certificate");
}

int akisSignDigest(SignerContext* context, Signature* /*signature*/) {
  LOG(INFO) << kPrefix << "Using AKIS APDU as signer";
  const long code = kCannotInitializeSigner;
  LOG(ERROR) << kPrefix << "Cancelling signing due to error code " << static_cast<unsigned long>(code)
             << " (AKIS card operations are not available, reader position " << context->slotId << ")";
  throw static_cast<unsigned long>(code);
}

}  // namespace vorn::xvsigner::pkcs11
