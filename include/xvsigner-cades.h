#pragma once
// The CAdES signing middle layer (one job record per signature), and the readers of the request's
// signing time and signature policy that the signing actions share.
#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <string>

#include "vorn-cades.h"

namespace vorn::xvsigner {

// The hexadecimal text of the DER ContentInfo over content (attached or not). Throws what the
// builder and the token layer throw.
std::string signCaDES_BES(const std::string& library, const QString& driverPath, const std::string& pin,
                          const std::string& certSerialNumber, int slotId, bool addSigningTime,
                          QDateTime signingTime, bool addSignaturePolicy, cades::SignatureProfile profile,
                          QByteArray content, bool isAttached);
// The same over a SHA-256 digest given as hexadecimal text; throws 41 unless it holds 32 octets.
std::string signCaDES_BES_WithDigestAsBase64(const std::string& library, const QString& driverPath,
                                             const std::string& pin, const std::string& certSerialNumber,
                                             int slotId, bool addSigningTime, QDateTime signingTime,
                                             bool addSignaturePolicy, cades::SignatureProfile profile,
                                             const char* digestHex);

// The "signaturePolicy" object; an empty profile when it is missing or null. An arc of "policyOID"
// or "policyDigestAlgorithmOID" that is not a JSON integer within int range throws 54.
cades::SignatureProfile readSignaturePolicy(const QJsonObject& request);

}  // namespace vorn::xvsigner
