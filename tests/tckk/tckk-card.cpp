/*
 * Issues a holder certificate, describes it as an emulated card in JSON, and asks the openssl
 * command to judge RSA-PSS signatures. The holder made by makeTckkHolder carries the file names
 * that writeTckkCard puts into the description, so it has to exist first.
 */
#include "tckk-card.h"

#include <sstream>

namespace vorn::test {

TckkHolder makeTckkHolder(const TempDir& dir, const std::string& name, const std::string& identityNumber,
                          X509* ca, EVP_PKEY* caKey) {
  CertSpec spec;
  spec.subject = {{"C", "TR"}, {"serialNumber", identityNumber}, {"CN", name}};
  spec.serial = identityNumber;
  spec.extensions = {{"keyUsage", "critical,digitalSignature"}};
  // The identity number is part of both file names, so holders with different numbers can share a
  // directory.
  return issueToFiles(dir, "tckk-key-" + identityNumber + ".pem", "tckk-cert-" + identityNumber + ".der", spec, ca,
                      caKey);
}

std::string writeTckkCard(const TempDir& dir, const std::string& name, const TckkHolder& holder,
                          const TckkCardSpec& spec) {
  std::ostringstream json;
  // Values go in unescaped, so they must hold no quote or backslash.
  json << "{\"atr\": \"" << spec.atr << "\", \"pin\": \"" << spec.pin << "\", \"tries\": " << spec.tries
       << ", \"certificate\": \"" << holder.certificateFile << "\", \"key\": \"" << holder.keyFile << "\"}";
  const std::string path = dir.file(name + ".json");
  writeFile(path, json.str());
  return path;
}

bool opensslVerifiesPss(const TempDir& dir, X509* certificate, const QByteArray& digest, const QByteArray& signature) {
  // Fixed file names: a second call on the same directory replaces these inputs.
  writeFile(dir.file("pss-pub.pem"), publicKeyPem(X509_get0_pubkey(certificate)));
  writeFile(dir.file("pss-digest"), digest.toStdString());
  writeFile(dir.file("pss-sig"), signature.toStdString());
  // Stays -1, hence "not verified", unless runCommand stores a status.
  int status = -1;
  runCommand("openssl pkeyutl -verify -pubin -inkey " + dir.file("pss-pub.pem") + " -sigfile " + dir.file("pss-sig") +
                 " -in " + dir.file("pss-digest") +
                 " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 2>&1",
             &status);
  return status == 0;
}

}  // namespace vorn::test
