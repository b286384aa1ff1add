#include "softhsm-fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vorn::test {

const char* const kSoftHsmLibrary = "/usr/lib/softhsm/libsofthsm2.so";
const char* const kUserPin = "1234";

namespace {
std::string mustRun(const std::string& command) {
  int status = 0;
  // Error output is merged in so that the exception shows why the tool failed.
  const std::string out = runCommand(command + " 2>&1", &status);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
  return out;
}

std::string writeObjectCommand(int slot, const std::string& file, const char* type, const std::string& idHex,
                               const std::string& label) {
  return std::string("pkcs11-tool --module ") + kSoftHsmLibrary + " --slot " + std::to_string(slot) +
         " --login --pin " + kUserPin + " --write-object " + file + " --type " + type + " --id " + idHex +
         " --label '" + label + "'";
}
}  // namespace

SoftHsm& SoftHsm::instance() {
  static SoftHsm hsm;
  return hsm;
}

SoftHsm::SoftHsm() {
  // The token directory named in the configuration has to be there before softhsm2-util writes a
  // token.
  std::filesystem::create_directory(dir_.file("tokens"));
  writeFile(dir_.file("softhsm2.conf"), "directories.tokendir = " + dir_.file("tokens") +
                                            "\nobjectstore.backend = file\nlog.level = ERROR\n");
  // Set for the whole process: tools started later inherit it, and a SoftHSM library loaded here
  // reads the same configuration, so both see the same tokens.
  setenv("SOFTHSM2_CONF", dir_.file("softhsm2.conf").c_str(), 1);
  setenv("VORN_STANDIN_FAULT_FILE", dir_.file("standin-fault").c_str(), 1);
  setenv("VORN_STANDIN_JOURNAL", dir_.file("standin-journal").c_str(), 1);
  setenv("VORN_STANDIN_TARGET", kSoftHsmLibrary, 1);
}

int SoftHsm::addToken(const std::string& label, const std::vector<TokenObject>& objects) {
  const std::string out =
      mustRun("softhsm2-util --init-token --free --label '" + label + "' --pin " + kUserPin + " --so-pin 87654321");
  std::smatch match;
  // SoftHSM moves a token to a new slot number when it is initialised, so the number has to be
  // taken from the tool's output: "reassigned to slot 123" gives 123.
  if (!std::regex_search(out, match, std::regex("reassigned to slot ([0-9]+)"))) {
    throw std::runtime_error("no slot for token " + label + ": " + out);
  }
  const int slot = std::stoi(match[1]);
  for (const TokenObject& object : objects) {
    TokenCertificate made;
    made.key = makeRsaKey();
    made.certificate = makeCertificate(object.spec, made.key.get());
    // The label serves as file name and as key in objects_, so a repeated label replaces the
    // earlier entry there.
    const std::string base = dir_.file(object.label);
    writeFile(base + ".crt.der", certificateDer(made.certificate.get()));
    writeFile(base + ".key.p8", privateKeyPkcs8Der(made.key.get()));
    // Without withKey the token holds the certificate alone, while the private key stays available
    // in objects_. When both are written, the shared id ties them together.
    if (object.withKey) mustRun(writeObjectCommand(slot, base + ".key.p8", "privkey", object.idHex, object.label));
    mustRun(writeObjectCommand(slot, base + ".crt.der", "cert", object.idHex, object.label));
    objects_[object.label] = made;
  }
  return slot;
}

void SoftHsm::addLoneKey(int slot, const std::string& label, const std::string& idHex, KeyPtr key) {
  const std::string file = dir_.file(label + ".lone.p8");
  writeFile(file, privateKeyPkcs8Der(key.get()));
  mustRun(writeObjectCommand(slot, file, "privkey", idHex, label));
  // The null certificate marks a key that has no certificate on the token.
  objects_[label] = TokenCertificate{nullptr, key};
}

int SoftHsm::uninitializedSlot() const {
  const std::string out = mustRun("softhsm2-util --show-slots");
  std::istringstream lines(out);
  std::string line;
  int slot = -1;
  std::smatch match;
  while (std::getline(lines, line)) {
    // Remembers the latest slot heading until its "Initialized: no" line turns up. The whole line
    // must match, so "Slot 5" counts and "Slot info:" does not.
    if (std::regex_match(line, match, std::regex("Slot ([0-9]+)\\s*"))) slot = std::stoi(match[1]);
    if (std::regex_search(line, std::regex("^\\s*Initialized:\\s*no"))) return slot;
  }
  throw std::runtime_error("no uninitialised slot: " + out);
}

QString StandIn::path() { return QString::fromUtf8(VORN_STANDIN_MODULE); }

void StandIn::setFault(const std::string& fault) {
  // Writing replaces the file, so one fault is set at a time.
  writeFile(SoftHsm::instance().dir().file("standin-fault"), fault + "\n");
}

void StandIn::clearJournal() { writeFile(SoftHsm::instance().dir().file("standin-journal"), ""); }

std::string StandIn::journal() {
  std::ifstream in(SoftHsm::instance().dir().file("standin-journal"));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool StandIn::isLoaded() {
  // RTLD_NOLOAD gives a handle only if the module is already in the process, and that handle adds
  // a reference. It must be closed again, or this check would itself keep the module loaded.
  void* handle = dlopen(VORN_STANDIN_MODULE, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

void expectNothingLeft(const std::string& journal) {
  EXPECT_FALSE(StandIn::isLoaded()) << journal;
  EXPECT_NE(journal.find("unload sessions=0 initialized=0"), std::string::npos) << journal;
  // Only initialisations that ended with rv=0 need a matching C_Finalize; failed ones are not
  // counted.
  EXPECT_EQ(occurrences(journal, "C_Finalize rv=0"), occurrences(journal, "C_Initialize end rv=0")) << journal;
}

bool opensslVerifies(EVP_PKEY* key, const QByteArray& digest, const QByteArray& signature) {
  TempDir dir;
  writeFile(dir.file("pub.pem"), publicKeyPem(key));
  writeFile(dir.file("digest"), digest.toStdString());
  writeFile(dir.file("sig"), signature.toStdString());
  // Starts as a failure, so only a status reported as 0 counts as verified.
  int status = -1;
  // The input is the digest itself, not the message. Naming sha256 makes openssl check the hash
  // identifier inside the signature too.
  runCommand("openssl pkeyutl -verify -pubin -inkey " + dir.file("pub.pem") + " -sigfile " + dir.file("sig") +
                 " -in " + dir.file("digest") + " -pkeyopt digest:sha256 >/dev/null 2>&1",
             &status);
  return status == 0;
}

QByteArray opensslRecover(EVP_PKEY* key, const QByteArray& signature) {
  TempDir dir;
  writeFile(dir.file("pub.pem"), publicKeyPem(key));
  writeFile(dir.file("sig"), signature.toStdString());
  int status = -1;
  // Recovers what was signed with the padding removed, so a test can compare the bytes themselves.
  // An empty result means that recovery failed.
  runCommand("openssl pkeyutl -verifyrecover -pubin -inkey " + dir.file("pub.pem") + " -in " + dir.file("sig") +
                 " -out " + dir.file("recovered") + " 2>/dev/null",
             &status);
  if (status != 0) return QByteArray();
  return QByteArray::fromStdString(readFile(dir.file("recovered")));
}

InstalledDriverCopy::InstalledDriverCopy(const std::string& path, const std::string& source) : path_(path) {
  std::error_code error;
  // A file already at the path is left alone and ok_ is not set, so the destructor removes nothing
  // but a copy made here.
  if (std::filesystem::exists(path_, error)) return;
  ok_ = std::filesystem::copy_file(source, path_, error) && !error;
}

InstalledDriverCopy::~InstalledDriverCopy() {
  if (ok_) std::filesystem::remove(path_);
}

}  // namespace vorn::test
