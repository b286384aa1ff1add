// Card discovery across drivers: "akisp11" cards become slot entries directly, every other card type
// has its PKCS#11 driver listed once.
#include <QString>

#include <stdexcept>
#include <string>

#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-smartcard.h"
#include "xvsigner-listings.h"

namespace vorn::xvsigner {

using pcsc::SmartCard;
using pkcs11::PKCS11Card;
using vorn::smartcard::kAkisLibrary;
using vorn::text::logSafe;

namespace {


// Turns detected card readers into slot entries. A reader whose library is kAkisLibrary becomes an
// entry from its own data and leaves the caller's list, while the other readers stay there. Those
// are reduced to one driver per distinct card type, and each driver's slots are then listed
// through PKCS#11. Both routes append to the same slotList, so the direct entries come before the
// listed ones, and an exception from one driver is logged without ending the run.
PKCS11Card akisEntry(const SmartCard& reader) {
  PKCS11Card entry;
  entry.cardType = reader.readerName;
  entry.label = reader.readerName;
  entry.driverPath = QString::fromUtf8(reader.driverPath.c_str());
  entry.driver = reader.library;
  entry.slotId = reader.slotId;
  return entry;
}

void listDriverSlots(const vorn::smartcard::SmartCard& driver, std::vector<PKCS11Card>* slotList) {
  pkcs11::SignerContext context;
  context.library = driver.library;
  context.driverPath = QString::fromStdWString(driver.driverPathW);
  pkcs11::listAvailablePKCS11Slots(&context, slotList);
}

}  // namespace

void retrievePKCS11CardsFromSmartCards2(std::vector<SmartCard>* readers, std::vector<PKCS11Card>* slotList) {
  if (readers->empty()) return;
  std::vector<QString> seenCardTypes;
  std::vector<vorn::smartcard::SmartCard> drivers;
  // The index moves only when a reader is kept. After an erase the next reader slides into the
  // same position: with two kAkisLibrary readers in front, both are handled at index 0.
  for (std::size_t at = 0; at < readers->size();) {
    const SmartCard& reader = (*readers)[at];
    if (reader.library == kAkisLibrary) {
      slotList->push_back(akisEntry(reader));
      // This leaves the reader reference pointing at a different element or past the end, so the
      // entry has to be built first.
      readers->erase(readers->begin() + static_cast<std::ptrdiff_t>(at));
      continue;
    }
    const QString cardType = QString::fromUtf8(reader.cardType.c_str());
    bool seen = false;
    for (const QString& known : seenCardTypes) seen = seen || known == cardType;
    // The first reader of a card type supplies library and path; later ones of that type add
    // nothing.
    if (!seen) {
      seenCardTypes.push_back(cardType);
      vorn::smartcard::SmartCard driver;
      driver.library = reader.library;
      driver.driverPathW = reader.driverPathW;
      drivers.push_back(driver);
    }
    ++at;
  }
  if (!drivers.empty()) retrievePKCS11CardsFromSmartCards(&drivers, slotList);
}

void retrievePKCS11CardsFromSmartCards(std::vector<vorn::smartcard::SmartCard>* drivers,
                                       std::vector<PKCS11Card>* slotList) {
  VORN_LOG(INFO, XVSigner) << "Retrieving slotIDs for the smart cards";
  for (const vorn::smartcard::SmartCard& driver : *drivers) {
    // The try sits inside the loop so that a driver that throws does not keep the following ones
    // from being listed.
    try {
      listDriverSlots(driver, slotList);
    } catch (int code) {
      VORN_LOG(ERROR, XVSigner) << "Runtime error occurred " << std::dec << code;
    } catch (const char* text) {
      VORN_LOG(ERROR, XVSigner) << "Runtime error occurred " << logSafe(text != nullptr ? text : "");
    } catch (const std::runtime_error& error) {
      VORN_LOG(ERROR, XVSigner) << "Runtime error occurred " << logSafe(error.what());
    } catch (...) {
      VORN_LOG(ERROR, XVSigner) << "Unknown error occurred";
    }
  }
}

}  // namespace vorn::xvsigner
