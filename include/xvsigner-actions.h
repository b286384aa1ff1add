#pragma once
// The JSON actions the dispatcher calls by name. Each reads its own members from the current request and
// returns the complete reply text (UTF-8), every reply object carrying a fresh nonce (xvsigner-nonce.h).
// What an action throws (int or unsigned long codes, std::exception, ...) is answered by the dispatcher.
#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <string>

namespace vorn::xvsigner {

std::string initializeAsJSON(const QJsonObject& requestDocObj);                         // "initialize"
std::string listCardTypeAndSlotsAsJSON(const QJsonObject& requestDocObj);               // "listCardTypeAndSlots"
std::string signPKCS1AsJSON(const QJsonObject& requestDocObj);                          // "signPKCS1Padding1.5"
std::string listSignerCertificatesAsJSON(const QJsonObject& requestDocObj);             // "listSignerCertificatesAsJSON"
std::string signCadesBesAsJSON(const QJsonObject& requestDocObj);                       // "signCAdES_BES"
std::string signCadesBesWithDigestAsJSON(const QJsonObject& requestDocObj);             // "signCAdES_BES_Digest"
std::string signXadesBesEnvelopingAsJSON(const QJsonObject& requestDocObj);             // "signXaDES_BES_Enveloping"
std::string signXadesBesEnvelopedAsJSON(const QJsonObject& requestDocObj);              // "signXaDES_BES_Enveloped"
std::string listTCKKReadersAsJSON(const QJsonObject& requestDocObj);                    // "listTCKKReaders"
std::string retrieveTCKKCertificateFromReaderAsJSON(const QJsonObject& requestDocObj);  // "retrieveTCKKCertificate"
std::string signWithTCKKCertificateAsJSON(const QJsonObject& requestDocObj);            // "signRSA_PSS_WithTCKKCertificate"
std::string monitorCardEventsAsJSON(const QJsonObject& requestDocObj);                  // "monitorSmartCardActivity"

// The PKCS#1 middle layer: forwards to vorn::xvsigner::pkcs11::signPKCS1_Padding_1_5.
int signPKCS1(const std::string& library, const QString& driverPath, const std::string& pin,
              std::string certSerialNumber, int slotId, const QByteArray& digest, QByteArray* signature);

}  // namespace vorn::xvsigner
