/*
 * Prepares a test card and checks what it signs. makeAkisObject issues a key and certificate into
 * files named after the serial; pointers to such objects go into a spec, and writeAkisCard turns
 * the spec into a JSON file that refers to those files by path. The objects have to live until
 * that call, and their directory for as long as the description is in use. For checking,
 * sha256DigestInfo builds the block to sign, while opensslVerifies takes the bare digest.
 */
#include "akis-card.h"

#include <sstream>

namespace vorn::test {

AkisObject makeAkisObject(const TempDir& dir, const std::string& serial, const std::string& commonName,
                          int keyReference, const std::string& id, X509* ca, EVP_PKEY* caKey, int bits) {
  CertSpec spec;
  spec.subject = {{"C", "TR"}, {"serialNumber", "1234567890" + std::to_string(keyReference)}, {"CN", commonName}};
  spec.serial = serial;
  spec.extensions = {{"keyUsage", "critical,nonRepudiation"}};
  AkisObject o;
  // Assigns the base part alone; the fields that AkisObject adds are filled in below.
  static_cast<IssuedCertificate&>(o) =
      issueToFiles(dir, "key-" + serial + ".pem", "cert-" + serial + ".der", spec, ca, caKey, bits);
  o.serial = serial;
  o.commonName = commonName;
  o.keyReference = keyReference;
  o.id = id;
  writeFile(dir.file("pub-" + serial + ".pem"), publicKeyPem(o.key.get()));
  return o;
}

// Strings go into the JSON unescaped, so names, paths and hex values must hold no quote or
// backslash.
std::string writeAkisCard(const TempDir& dir, const std::string& name, const AkisCardSpec& spec) {
  std::ostringstream json;
  json << "{\"atr\": \"" << spec.atr << "\", \"app\": \"" << spec.app << "\", \"pin\": \"" << spec.pin
       << "\", \"tries\": " << spec.tries << ", \"mse\": \"" << spec.mse
       << "\", \"identityApplication\": " << (spec.identityApplication ? "true" : "false")
       << ", \"pkcs15Padding\": " << spec.pkcs15Padding << ", \"objects\": [";
  for (std::size_t i = 0; i < spec.objects.size(); ++i) {
    const AkisObject& o = *spec.objects[i];
    json << (i ? ", " : "") << "{\"certificate\": \"" << o.certificateFile << "\", \"key\": \"" << o.keyFile
         << "\", \"keyReference\": " << o.keyReference << ", \"label\": \"" << o.commonName << "\"";
    if (!o.id.empty()) json << ", \"id\": \"" << o.id << "\"";
    json << "}";
  }
  json << "], \"files\": {";
  for (std::size_t i = 0; i < spec.files.size(); ++i)
    json << (i ? ", " : "") << "\"" << spec.files[i].first << "\": \"" << spec.files[i].second << "\"";
  json << "}}";
  const std::string path = dir.file(name + ".json");
  writeFile(path, json.str());
  return path;
}

// The prefix fixes the lengths, so the digest must be 32 bytes: 19 + 32 = 51, and the outer length
// 31 hex is 49, the 51 without its two header bytes.
QByteArray sha256DigestInfo(const QByteArray& digest) {
  return QByteArray::fromHex("3031300d060960864801650304020105000420") + digest;
}

bool opensslVerifies(const TempDir& dir, X509* certificate, const QByteArray& digest, const QByteArray& signature) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  writeFile(dir.file("verify-pub.pem"), publicKeyPem(key));
  writeFile(dir.file("verify-digest"), digest.toStdString());
  writeFile(dir.file("verify-sig"), signature.toStdString());
  int status = -1;
  runCommand("openssl pkeyutl -verify -pubin -inkey " + dir.file("verify-pub.pem") + " -sigfile " +
                 dir.file("verify-sig") + " -in " + dir.file("verify-digest") + " -pkeyopt digest:sha256 2>&1",
             &status);
  return status == 0;
}

}  // namespace vorn::test
