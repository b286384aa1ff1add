/*
 * Checks one signature in a XAdES document in two ways that share no state. xmlsecVerifies writes
 * the XML and the certificate into a temporary directory and takes its verdict from the exit
 * status of the xmlsec1 command. xadesPropertiesFaults does no cryptography on the signature: it
 * parses the text and compares the qualifying properties with the certificate and with the
 * references in SignedInfo.
 */
#include "xades-verifiers.h"

#include <pugixml.hpp>

#include <QByteArray>
#include <QCryptographicHash>

#include "test-pki.h"
#include "vorn-certificate.h"

namespace vorn::test {

bool xmlsecVerifies(const std::string& xml, X509* certificate, const std::string& signatureId,
                    const std::vector<std::string>& idElements, std::string* log) {
  TempDir dir;
  writeFile(dir.file("signed.xml"), xml);
  writeFile(dir.file("signer.pem"), certificatePem(certificate));
  // Without a DTD, xmlsec1 does not know which attributes are Ids, so a reference such as "#id"
  // resolves just for the elements registered here or through idElements.
  std::string command = "xmlsec1 --verify --enabled-key-data x509 --enabled-reference-uris empty,same-doc"
                        " --trusted-pem " + dir.file("signer.pem") +
                        " --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties"
                        " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object"
                        " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:SignatureValue"
                        " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Signature";
  for (const std::string& element : idElements) command += " --id-attr:Id '" + element + "'";
  if (!signatureId.empty()) command += " --node-id " + signatureId;
  command += " " + dir.file("signed.xml") + " 2>&1";
  // Starting at -1 keeps the result false unless runCommand stores a zero status.
  int status = -1;
  const std::string out = runCommand(command, &status);
  if (log != nullptr) *log = out;
  return status == 0;
}

namespace {
// A path that matches nothing yields a null node and so an empty string, which the callers then
// report as a mismatch.
std::string textAt(const pugi::xml_node& node, const char* path) {
  return node.select_node(path).node().text().get();
}
}  // namespace

std::string xadesPropertiesFaults(const std::string& xml, X509* certificate, const std::string& signatureId) {
  pugi::xml_document document;
  if (!document.load_string(xml.c_str(), pugi::parse_full)) return "does not parse";
  // pugixml compares prefixes as plain text, so the document must spell them ds: and xades:. An
  // empty signatureId does not select the first signature here, unlike in xmlsecVerifies.
  const std::string byId = "//ds:Signature[@Id='" + signatureId + "']";
  const pugi::xml_node signature = document.select_node(byId.c_str()).node();
  if (!signature) return "no signature " + signatureId;
  std::string faults;
  // Null nodes are harmless in pugixml: if this element is missing, the checks below read empty
  // strings and add their own faults.
  const pugi::xml_node qualifying = signature.select_node("ds:Object/xades:QualifyingProperties").node();
  if (std::string(qualifying.attribute("Target").value()) != "#" + signatureId) faults += "Target; ";
  const pugi::xml_node properties = qualifying.child("xades:SignedProperties");
  const std::string cert = "xades:SignedSignatureProperties/xades:SigningCertificate/xades:Cert/";
  const std::string digest = vorn::x509::getSHA256DigestAsBase64(certificate);
  if (textAt(properties, (cert + "xades:CertDigest/ds:DigestValue").c_str()) != digest) faults += "CertDigest; ";
  if (textAt(properties, (cert + "xades:IssuerSerial/ds:X509SerialNumber").c_str()) !=
      vorn::x509::getSerialNumber(certificate)) {
    faults += "X509SerialNumber; ";
  }
  bool propertiesReference = false;
  std::string countersigned;
  for (const pugi::xml_node& reference : signature.child("ds:SignedInfo").children("ds:Reference")) {
    const std::string type = reference.attribute("Type").value();
    const std::string uri = reference.attribute("URI").value();
    if (type == "http://uri.etsi.org/01903#SignedProperties") {
      propertiesReference = uri == "#" + std::string(properties.attribute("Id").value());
    }
    if (type == "http://uri.etsi.org/01903#CountersignedSignature") countersigned = uri;
  }
  if (!propertiesReference) faults += "SignedProperties reference; ";
  const pugi::xml_node wrapper = signature.parent();
  if (std::string(wrapper.name()) == "xades:CounterSignature") {
    // The target: the ds:Signature around the unsigned properties.
    pugi::xml_node target = wrapper;
    while (target && std::string(target.name()) != "ds:Signature") target = target.parent();
    const std::string value = target.child("ds:SignatureValue").attribute("Id").value();
    // The empty test matters because a target without an Id would otherwise match a URI of just
    // "#".
    if (value.empty() || countersigned != "#" + value) faults += "CountersignedSignature reference; ";
  }
  return faults;
}

}  // namespace vorn::test
