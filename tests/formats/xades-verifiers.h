#pragma once
// Independent checks of XAdES output: xmlsec1 with the XAdES Id attributes registered and the key
// taken from the certificate only, and the XAdES properties read back from the document.
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace vorn::test {

// xmlsec1 --verify of the signature with that Id (the first one when empty); extra Id attributes
// as "namespace:element" (an empty namespace for elements without one). Output in *log.
bool xmlsecVerifies(const std::string& xml, X509* certificate, const std::string& signatureId = std::string(),
                    const std::vector<std::string>& idElements = {}, std::string* log = nullptr);

// The XAdES properties of the signature with that Id: SigningCertificate digest and serial of the
// certificate, the SignedProperties reference Type and URI, the QualifyingProperties Target; for a
// counter-signature also the CountersignedSignature reference to the target's SignatureValue.
// Returns the faults found (empty when none).
std::string xadesPropertiesFaults(const std::string& xml, X509* certificate, const std::string& signatureId);

}  // namespace vorn::test
