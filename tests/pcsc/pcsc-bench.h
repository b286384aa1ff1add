#pragma once
// What the tests inside the PC/SC bench share: a test CA, emulated cards put in a reader, the
// reader list, the check that nothing of ours still holds a reader, and SHA-256 digests.
#include <QByteArray>

#include <memory>
#include <string>
#include <vector>

#include "card-emulator.h"
#include "test-pki.h"

namespace vorn::test {

// An RSA CA: its key and self-signed certificate (C=TR, CN=commonName).
struct TestCA {
  KeyPtr key;
  CertPtr certificate;
};
TestCA makeTestCA(const std::string& commonName);

// The emulator with that personality and card description on port, its card inserted; a failure
// to start or insert is reported as a test failure. readerName: as for CardEmulator.
std::unique_ptr<CardEmulator> startCard(const std::string& personality, int port, const std::string& cardFile,
                                        const std::string& readerName = "");

// The readers pcscd lists now.
std::vector<std::string> readerNames();
// Whether a fresh exclusive connection to the reader succeeds: nothing of ours still holds it.
bool exclusiveConnectionWorks(const std::string& reader);

QByteArray sha256Of(const char* text);

}  // namespace vorn::test
