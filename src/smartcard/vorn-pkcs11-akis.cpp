// The "akisp11" path of the signing steps: the AKIS card operations over PC/SC.
#include "vorn-pkcs11-akis.h"

#include "vorn-log.h"
#include "vorn-pcsc.h"

namespace vorn::xvsigner::pkcs11 {

vorn::x509::Certificate akisCertificateWithSerialNumber(SignerContext* context, const std::string& serialNumber) {
  vorn::x509::Certificate certificate =
      vorn::xvsigner::pcsc::retrieveAKISCertificateWithSerialNumber(context->slotId, serialNumber);
  VORN_LOG(INFO, PKCS11) << "Retrieved AKIS certificates with result: " << 0;
  return certificate;
}

int akisSignDigest(SignerContext* context, Signature* signature) {
  VORN_LOG(INFO, PKCS11) << "Using AKIS APDU as signer";
  const std::string serial = context->certificate != nullptr ? context->certificate->serialNumber : std::string();
  const int result = vorn::xvsigner::pcsc::signWithAKISCertificate(context->slotId, context->pin, serial,
                                                                   signature->data, &signature->signature);
  if (result == 0) return 0;
  // A negative card-layer code (a PC/SC result) keeps its sign in the 64-bit value.
  const unsigned long code = static_cast<unsigned long>(static_cast<long>(result));
  VORN_LOG(ERROR, PKCS11) << "Cancelling signing due to error code " << code;
  throw code;
}

}  // namespace vorn::xvsigner::pkcs11
