/*
 * Checks a CMS signature in two ways: by running outside verifiers over files written to a
 * temporary directory, and by reading its structure. The verifier functions write the DER, build a
 * shell command and hand it to runVerifier, which turns the exit status into a verdict. The signed
 * attributes can be read as types from the text that cmsPrint returns, or as raw bytes by walking
 * the DER with readTlv and children. Each helper uses fixed file names, so a second call with the
 * same directory overwrites the first call's input.
 */
#include "cms-check.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace vorn::test {
namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string write(const TempDir& dir, const std::string& name, const QByteArray& bytes) {
  writeFile(dir.file(name), bytes.toStdString());
  return dir.file(name);
}

// One DER element at data[at]: its whole extent and its content.
struct Tlv {
  std::size_t begin = 0, contentBegin = 0, end = 0;
  unsigned char tag = 0;
};

// Reads one element with a single-octet tag. Every access goes through octet, so truncated input
// throws instead of reading past the buffer.
Tlv readTlv(const QByteArray& data, std::size_t at) {
  const auto octet = [&](std::size_t i) {
    if (i >= static_cast<std::size_t>(data.size())) throw std::out_of_range("DER ends early");
    return static_cast<unsigned char>(data[static_cast<int>(i)]);
  };
  Tlv tlv;
  tlv.begin = at;
  tlv.tag = octet(at);
  std::size_t length = octet(at + 1);
  std::size_t i = at + 2;
  // With the high bit set, the low seven bits count the length octets that follow, big-endian. For
  // 30 82 01 0A at offset 0, count is 2, length becomes 0x010A = 266, contentBegin is 4 and end is
  // 270.
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    length = 0;
    for (std::size_t k = 0; k < count; ++k) length = (length << 8) | octet(i++);
  }
  tlv.contentBegin = i;
  tlv.end = i + length;
  if (tlv.end > static_cast<std::size_t>(data.size())) throw std::out_of_range("DER ends early");
  return tlv;
}

std::vector<Tlv> children(const QByteArray& data, const Tlv& parent) {
  std::vector<Tlv> list;
  // Each step jumps to the end of the element just read, so nested content is skipped and only
  // direct children are listed.
  for (std::size_t at = parent.contentBegin; at < parent.end;) {
    list.push_back(readTlv(data, at));
    at = list.back().end;
  }
  return list;
}

// A verifier's command line run: its output (both streams) and whether it exited with 0.
VerifierOutcome runVerifier(const std::string& command) {
  int status = -1;
  VerifierOutcome outcome;
  // The redirection puts the verifier's error text into output, where a failed expectation can
  // show it.
  outcome.output = runCommand(command + " 2>&1", &status);
  outcome.verified = status == 0;
  return outcome;
}

}  // namespace

VerifierOutcome opensslCmsVerify(const TempDir& dir, const QByteArray& der, X509* anchor, const QByteArray* content) {
  const std::string signature = write(dir, "verify.der", der);
  writeFile(dir.file("anchor.pem"), certificatePem(anchor));
  std::string command = "openssl cms -verify -binary -inform DER -in " + quoted(signature) + " -CAfile " +
                        quoted(dir.file("anchor.pem")) + " -out /dev/null";
  // Without this option openssl verifies the content embedded in the signature.
  if (content != nullptr) command += " -content " + quoted(write(dir, "content.bin", *content));
  return runVerifier(command);
}

VerifierOutcome bouncyCastleVerify(const TempDir& dir, const QByteArray& der, const QByteArray* content) {
  std::string command = "java -cp " VORN_CMS_VERIFY_CLASSPATH " CmsVerify " + quoted(write(dir, "bc.der", der));
  if (content != nullptr) command += " " + quoted(write(dir, "bc-content.bin", *content));
  return runVerifier(command);
}

void expectBothVerify(const TempDir& dir, const QByteArray& der, X509* anchor, const QByteArray* content) {
  const VerifierOutcome openssl = opensslCmsVerify(dir, der, anchor, content);
  // A non-fatal expectation, so the second verifier still runs when the first rejects.
  EXPECT_TRUE(openssl.verified) << openssl.output;
  const VerifierOutcome bc = bouncyCastleVerify(dir, der, content);
  EXPECT_TRUE(bc.verified) << bc.output;
}

std::string cmsPrint(const TempDir& dir, const QByteArray& der) {
  return runCommand("openssl cms -cmsout -print -inform DER -in " + quoted(write(dir, "print.der", der)) + " 2>&1");
}

std::vector<std::string> signedAttributeTypes(const std::string& printed) {
  std::vector<std::string> types;
  const std::size_t begin = printed.find("signedAttrs:");
  const std::size_t end = printed.find("signatureAlgorithm:", begin);
  // A missing marker gives an empty list, not an exception.
  if (begin == std::string::npos || end == std::string::npos) return types;
  const std::string section = printed.substr(begin, end - begin);
  // Captures the dotted number in parentheses: a line "object: contentType (1.2.840.113549.1.9.3)"
  // yields 1.2.840.113549.1.9.3.
  static const std::regex object(R"(\n\s+object: [^\n]*\(([0-9.]+)\))");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), object); it != std::sregex_iterator(); ++it) {
    types.push_back((*it)[1]);
  }
  return types;
}

std::vector<QByteArray> signedAttributes(const TempDir&, const QByteArray& der) {
  // ContentInfo { type, [0] { SignedData { ..., signerInfos SET { SignerInfo { v, sid, alg, [0] attrs ...
  const Tlv contentInfo = readTlv(der, 0);
  const Tlv explicitTag = children(der, contentInfo).at(1);
  const Tlv signedData = children(der, explicitTag).at(0);
  // Taken from the back because the optional certificates and crls before it shift its index.
  const Tlv signerInfos = children(der, signedData).back();
  const Tlv signerInfo = children(der, signerInfos).at(0);
  const Tlv attributes = children(der, signerInfo).at(3);
  // Signed attributes are optional; without them index 3 holds the signature algorithm, whose tag
  // differs.
  if (attributes.tag != 0xA0) throw std::runtime_error("no signed attributes");
  std::vector<QByteArray> list;
  for (const Tlv& item : children(der, attributes)) {
    // Starts at begin, not contentBegin, so each entry keeps its tag and length octets.
    list.push_back(der.mid(static_cast<int>(item.begin), static_cast<int>(item.end - item.begin)));
  }
  return list;
}

}  // namespace vorn::test
