// "listCardTypeAndSlots" and "listTCKKReaders": the token slotList and the identity-card readers.
#include <string>
#include <vector>

#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-smartcard.h"
#include "vorn-pcsc-tckk.h"
#include "vorn-response-codes.h"
#include "xvsigner-actions.h"
#include "xvsigner-commons.h"
#include "xvsigner-listings.h"

namespace vorn::xvsigner {

using pcsc::SmartCard;
using pkcs11::PKCS11Card;
using vorn::smartcard::kAkisLibrary;
using vorn::text::logSafe;

namespace {

const char kAetLibrary[] = "aetpkss1";

// [{"responseCode":"8","nonce": ..., "jobUUID": ..., "transactionUUID": ...}]
std::string noTerminalReply(const RequestFrame& frame) {
  // The members go out in this order. A request without a jobUUID gives an empty jobMember, which
  // replyObject leaves out, so the reply then holds three members.
  return replyObject(
      {compactCodeMember(vorn::codes::ERROR_NO_TERMINAL_FOUND), nonceMember(), jobMember(frame), transactionMember(frame)});
}

// Gives a word instead of a JSON literal because readerElement base64-encodes it as text: true
// goes out as "dHJ1ZQ==".
std::string flagText(bool value) { return value ? "true" : "false"; }

// An "akisp11" entry that the "aetpkss1" driver also lists under the same card type is reported once.
void removeDuplicates(std::vector<PKCS11Card>* slotList) {
  // Points into slotList itself, so it holds only until the first erase below.
  const PKCS11Card* lastAet = nullptr;
  for (const PKCS11Card& entry : *slotList)
    if (entry.driver == kAetLibrary) lastAet = &entry;
  // With no "aetpkss1" entry there is nothing to be a duplicate of, and the "akisp11" entries all
  // stay.
  if (lastAet == nullptr) return;
  // Copied before the loop, because erase shifts the entries and lastAet may then point at another
  // one.
  const std::string cardType = lastAet->cardType;
  for (auto it = slotList->begin(); it != slotList->end();) {
    if (it->driver == kAkisLibrary && it->cardType == cardType) {
      VORN_LOG(INFO, XVSigner) << "Removing smartcard with card type " << logSafe(it->cardType) << " and driver "
                               << logSafe(it->driver);
      // erase returns the entry that moved into the gap, so the iterator advances only in the
      // other branch; advancing here too would skip that entry unchecked.
      it = slotList->erase(it);
    } else {
      ++it;
    }
  }
}

// member writes its value as given, so the driver and card texts are base64-encoded first, which
// keeps quotation marks in them from breaking the JSON. The slot number is encoded as decimal
// text: 12 becomes "12", then "MTI=". The card type fills both "terminal" and "cardType".
std::vector<std::string> slotElement(const PKCS11Card& entry, const RequestFrame& frame) {
  return {member("terminal", base64OfText(entry.cardType)),
          member("slotId", base64OfText(std::to_string(entry.slotId))),
          codeMember(vorn::codes::RESPONSE_SUCCESSFUL),
          member("library", base64OfText(entry.driver)),
          transactionMember(frame),
          jobMember(frame),
          nonceMember(),
          member("smartCardType", base64OfText("token")),
          member("cardType", base64OfText(entry.cardType))};
}

// Encodes like slotElement, but the reader name stands in for both "terminal" and "cardType". A
// reader is not filtered by isCardInserted here; the client gets that state as its own member.
std::vector<std::string> readerElement(const SmartCard& reader, const RequestFrame& frame) {
  return {codeMember(vorn::codes::RESPONSE_SUCCESSFUL),
          transactionMember(frame),
          jobMember(frame),
          nonceMember(),
          member("terminal", base64OfText(reader.readerName)),
          member("slotId", base64OfText(std::to_string(reader.slotId))),
          member("smartCardType", base64OfText("tckk-standard-card-reader")),
          member("providesPINReader", base64OfText(flagText(reader.providesPINReader))),
          member("isCardInserted", base64OfText(flagText(reader.isCardInserted))),
          member("cardType", base64OfText(reader.readerName))};
}

}  // namespace

// Narrows the result in steps: the readers first, then the token slots found through them, then
// the slots without duplicates, each turned into one element of the reply. Nothing is caught here,
// so an exception from a listing reaches the caller.
std::string listCardTypeAndSlotsAsJSON(const QJsonObject& requestDocObj) {
  VORN_LOG(INFO, XVSigner) << "Executing method listCardTypeAndSlots";
  const RequestFrame frame = readRequestFrame(requestDocObj);
  // Read for the log only; it has no effect on the listing or the reply.
  const std::string usedUrl = readText(requestDocObj, "usedUrl");
  VORN_LOG(INFO, XVSigner) << "User URL: " << logSafe(usedUrl);
  std::vector<SmartCard> readers;
  pcsc::listSmartCards(&readers);
  if (readers.empty()) {
    VORN_LOG(INFO, XVSigner) << "No smartcard detected";
    return noTerminalReply(frame);
  }
  std::vector<PKCS11Card> slotList;
  // Takes the "akisp11" cards out of readers, so that vector no longer holds the full set after
  // this call.
  retrievePKCS11CardsFromSmartCards2(&readers, &slotList);
  // Readers can be present without giving a single token slot; the client gets the same reply as
  // when there are no readers.
  if (slotList.empty()) {
    VORN_LOG(INFO, XVSigner) << "No smartcard detected";
    VORN_LOG(INFO, XVSigner) << "Completed action - listCardTypeAndSlots";
    return noTerminalReply(frame);
  }
  // Cannot empty the list: it erases only "akisp11" entries, and only when an "aetpkss1" entry is
  // there and stays. replyList below therefore gets the one element it needs at least.
  removeDuplicates(&slotList);
  std::vector<std::vector<std::string>> elements;
  for (const PKCS11Card& entry : slotList) {
    VORN_LOG(INFO, XVSigner) << logSafe(entry.cardType) << " at slot ID " << std::dec << entry.slotId;
    elements.push_back(slotElement(entry, frame));
  }
  std::string reply = replyList(elements);
  VORN_LOG(INFO, XVSigner) << "Completed action - listCardTypeAndSlots";
  return reply;
}

// Works from the reader list alone, with no driver listing and no removal of duplicates, so each
// reader returned by listTCKKReaders gives one element in the same order.
std::string listTCKKReadersAsJSON(const QJsonObject& requestDocObj) {
  VORN_LOG(INFO, XVSigner) << "Executing method listTCKKReadersAsJSON";
  const RequestFrame frame = readRequestFrame(requestDocObj);
  std::vector<SmartCard> readers;
  pcsc::listTCKKReaders(&readers);
  // Must come before replyList, which needs at least one element.
  if (readers.empty()) {
    VORN_LOG(INFO, XVSigner) << "No smartcard detected";
    return noTerminalReply(frame);
  }
  std::vector<std::vector<std::string>> elements;
  for (const SmartCard& reader : readers) elements.push_back(readerElement(reader, frame));
  std::string reply = replyList(elements);
  VORN_LOG(INFO, XVSigner) << "Completed action - listTCKKReadersAsJSON";
  return reply;
}

}  // namespace vorn::xvsigner
