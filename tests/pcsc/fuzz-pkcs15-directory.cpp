// Fuzzes the PKCS#15 directory walk: the input is the content of EF 2F04 and of EF 2F01, as a card
// (the PC/SC stand-in) hands them out with SELECT and READ BINARY.
#include <easylogging++.h>

#include <cstddef>
#include <cstdint>

#include "pcsc-standin.h"
#include "vorn-apdu.h"
#include "vorn-pcsc.h"

INITIALIZE_EASYLOGGINGPP

namespace {

using standin::Bytes;

// Tells the commands apart by the INS byte: A4 is SELECT, B0 is READ BINARY, and others get 6D00.
// Whichever file is selected, the answer gives the input's size in tag 80, so 600 bytes yield 62
// 04 80 02 02 58 90 00.
Bytes answer(const Bytes& file, const Bytes& apdu) {
  if (apdu.size() >= 7 && apdu[1] == 0xA4) {
    const std::size_t n = file.size();
    return {0x62, 0x04, 0x80, 0x02, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n), 0x90, 0x00};
  }
  if (apdu.size() >= 5 && apdu[1] == 0xB0) {
    // P1 and P2 form the offset: 02 00 is 512, which leaves 88 bytes of a 600-byte file.
    const std::size_t offset = (apdu[2] << 8) | apdu[3];
    if (offset >= file.size()) return {0x6B, 0x00};
    Bytes out(file.begin() + offset, file.begin() + std::min(file.size(), offset + 256));
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
  }
  return {0x6D, 0x00};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  el::Configurations conf;
  conf.setToDefault();
  conf.setGlobally(el::ConfigurationType::Enabled, "false");
  el::Loggers::reconfigureAllLoggers(conf);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Cut to 65535 bytes because the SELECT answer has two bytes for the size.
  const Bytes file(data, data + std::min<std::size_t>(size, 0xFFFF));
  standin::reset();
  standin::Reader reader;
  reader.name = "Fuzz Reader";
  // The card refers to the local file, so it must not be asked after this run returns.
  reader.card = [&file](const Bytes& apdu) { return answer(file, apdu); };
  standin::state().readers = {reader};

  vorn::xvsigner::pcsc::Context context;
  context.establish();
  vorn::xvsigner::pcsc::CardConnection card;
  card.connect(context.handle(), reader.name);
  SCARD_IO_REQUEST pci{};
  vorn::xvsigner::pcsc::protocolControlInformation(SCARD_PROTOCOL_T1, &pci);
  namespace akis = vorn::vornsigner::apdu::akis;
  QString id;
  akis::apdu_RetrievePKCS15FromCerts(card.handle(), &pci, "4660", &id);
  int keyReference = -1;
  // If the first walk found no identifier, a fixed one (04, length 02, A1B2) lets the second walk
  // run on this input too.
  akis::apdu_RetrievePKCS15PrivateKeyIndex(card.handle(), &pci, id.isEmpty() ? QString("0402A1B2") : id, &keyReference);
  return 0;
}
