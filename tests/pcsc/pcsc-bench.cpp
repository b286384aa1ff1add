/*
 * Sets up what the bench tests start from and probes the readers afterwards. A caller gets a CA or
 * a running emulator to own, and the two probes each open a PC/SC context of their own, held in a
 * local object, so that nothing stays open after they return.
 */
#include "pcsc-bench.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "vorn-pcsc.h"

namespace vorn::test {

TestCA makeTestCA(const std::string& commonName) {
  TestCA ca;
  ca.key = makeRsaKey();
  CertSpec spec;
  spec.subject = {{"C", "TR"}, {"CN", commonName}};
  spec.isCA = true;
  ca.certificate = makeCertificate(spec, ca.key.get());
  return ca;
}

std::unique_ptr<CardEmulator> startCard(const std::string& personality, int port, const std::string& cardFile,
                                        const std::string& readerName) {
  auto card = std::make_unique<CardEmulator>(personality, port, cardFile, readerName);
  // EXPECT lets the function go on, so the caller gets the object even after a failed start.
  EXPECT_TRUE(card->running());
  EXPECT_TRUE(card->insert()) << card->readerName();
  return card;
}

std::vector<std::string> readerNames() {
  vorn::xvsigner::pcsc::Context context;
  std::vector<std::string> names;
  if (context.establish() == 0) vorn::xvsigner::pcsc::listReaderNames(context.handle(), &names);
  return names;
}

bool exclusiveConnectionWorks(const std::string& reader) {
  vorn::xvsigner::pcsc::Context context;
  if (context.establish() != 0) return false;
  vorn::xvsigner::pcsc::CardConnection card;
  return card.connect(context.handle(), reader) == 0;
}

QByteArray sha256Of(const char* text) { return QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256); }

}  // namespace vorn::test
