#pragma once
// Card discovery across drivers and the certificate order, used by the listing actions.
#include <QString>

#include <cstdint>
#include <vector>

#include "vorn-certificate.h"
#include "vorn-pcsc.h"
#include "vorn-pkcs11.h"
#include "vorn-smartcard.h"

namespace vorn::xvsigner {

// Appends the slot entries of the readers' cards: first one per "akisp11" card (taken out of readers),
// then the token slotList of one driver listing per card type met. Reports nothing.
void retrievePKCS11CardsFromSmartCards2(std::vector<vorn::xvsigner::pcsc::SmartCard>* readers,
                                        std::vector<vorn::xvsigner::pkcs11::PKCS11Card>* slotList);
// Appends the token slotList of each driver, driver by driver; a failing driver is logged and skipped.
void retrievePKCS11CardsFromSmartCards(std::vector<vorn::smartcard::SmartCard>* drivers,
                                       std::vector<vorn::xvsigner::pkcs11::PKCS11Card>* slotList);

// The certificates of a PKCS#11 slot, appended; an int thrown by the listing passes through.
void listCertificatesOnProvidedSlot(const QString& driverPath, int slotId,
                                    std::vector<vorn::x509::Certificate>* certificates);

// The end of validity in seconds since 1970 (UTC), from the certificate itself, else from the
// record's notAfter text; INT64_MIN when neither reads.
std::int64_t endOfValidity(const vorn::x509::Certificate& certificate);
// The certificate order: identity number first, then the later end of validity first.
bool compareCertificates(const vorn::x509::Certificate& a, const vorn::x509::Certificate& b);

}  // namespace vorn::xvsigner
