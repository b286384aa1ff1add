#pragma once
// The "akisp11" path of the signing steps: AKIS cards are driven over PC/SC, not PKCS#11.
#include <string>

#include "vorn-certificate.h"
#include "vorn-pkcs11.h"

namespace vorn::xvsigner::pkcs11 {

// The certificate with that serial from the card in the reader at context->slotId.
vorn::x509::Certificate akisCertificateWithSerialNumber(SignerContext* context, const std::string& serialNumber);
// Signs signature->data on the card; 0, or throws the card's code widened with its sign as unsigned long.
int akisSignDigest(SignerContext* context, Signature* signature);

}  // namespace vorn::xvsigner::pkcs11
