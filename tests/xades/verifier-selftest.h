/*
 * Holds one PKI for the whole test program and turns signed texts into test expectations.
 * signEnveloped signs with the PKI's signer, replaced and elementText help to edit the result, and
 * expectAccepted and expectRefused put a text to both verifiers. xmlsec1 is given the CA to trust
 * while Santuario gets the signer's own certificate, so the two reach their verdicts from
 * different inputs.
 */
#pragma once
// Shared by the verifier self-tests: a small PKI and the accept / refuse expectations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test-pki.h"
#include "xades-verify.h"

namespace xades_selftest {

namespace t = vorn::test;
namespace xv = vorn::test::xades;

struct Pki {
  t::KeyPtr caKey = t::makeRsaKey();
  t::CertPtr ca;
  t::KeyPtr signerKey = t::makeRsaKey();
  t::CertPtr signer;
  t::KeyPtr otherKey = t::makeRsaKey();
  t::CertPtr other;  // a self-signed stranger

  // The CA is built first since the signer's certificate is issued with its key. The keys are
  // ready because member initialisers run before this body.
  Pki() {
    t::CertSpec caSpec;
    caSpec.subject = {{"C", "TR"}, {"O", "Kavren Test"}, {"CN", "Test CA"}};
    caSpec.isCA = true;
    ca = t::makeCertificate(caSpec, caKey.get());
    t::CertSpec signerSpec;
    signerSpec.subject = {{"C", "TR"}, {"serialNumber", "12345678901"}, {"CN", "Gülşen Öztürk"}};
    // Too large for 64 bits, so the serial has to be handled as a big number throughout.
    signerSpec.serial = "123456789012345678901234567890";
    signer = t::makeCertificate(signerSpec, signerKey.get(), ca.get(), caKey.get());
    t::CertSpec otherSpec;
    otherSpec.subject = {{"CN", "Stranger"}};
    otherSpec.serial = "77";
    other = t::makeCertificate(otherSpec, otherKey.get());
  }
  std::string signerDer() const { return t::certificateDer(signer.get()); }
  xv::XmlsecOptions xmlsec() const {
    xv::XmlsecOptions options;
    options.trustedCertificatesPem = {t::certificatePem(ca.get())};
    return options;
  }
  xv::SantuarioOptions santuario() const { return {signerDer(), ""}; }
};

// Built on first use and then shared, so the three RSA keys are generated once per program.
inline const Pki& pki() {
  static const Pki instance;
  return instance;
}

inline std::string signEnveloped(const std::string& document, const xv::TemplateSpec& spec = {}) {
  return xv::xmlsecSign(xv::insertAtSignaturePlace(document, xv::envelopedSignatureTemplate(spec, pki().signer.get())),
                        pki().signerKey.get(), pki().signer.get());
}

// Replaces the first occurrence only. A missing `from` records a test failure and returns the text
// unchanged.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

inline void expectAccepted(const std::string& signedText, const std::string& name) {
  const xv::XmlsecVerdict xmlsec = xv::xmlsecVerify(signedText, pki().xmlsec());
  EXPECT_TRUE(xmlsec.valid) << name << "\n" << xmlsec.output;
  const xv::SantuarioRun santuario = xv::santuarioVerify(signedText, pki().santuario());
  EXPECT_TRUE(santuario.allValid()) << name << "\n" << santuario.output;
  EXPECT_THAT(xv::checkXadesProperties(signedText, pki().signerDer()), testing::IsEmpty()) << name;
}

inline void expectRefused(const std::string& signedText, const std::string& name) {
  const xv::XmlsecVerdict xmlsec = xv::xmlsecVerify(signedText, pki().xmlsec());
  EXPECT_FALSE(xmlsec.valid) << name << "\n" << xmlsec.output;
  // xmlsec1 has to exit with exactly 1, so a run that ends some other way does not pass as a
  // refusal.
  EXPECT_EQ(xmlsec.exitCode, 1) << name << "\n" << xmlsec.output;
  const xv::SantuarioRun santuario = xv::santuarioVerify(signedText, pki().santuario());
  EXPECT_FALSE(santuario.allValid()) << name << "\n" << santuario.output;
  EXPECT_NE(santuario.exitCode, 0) << name;
}

// Text content of the first element `name` (e.g. "ds:X509Certificate") in a signed text.
inline std::string elementText(const std::string& text, const std::string& name) {
  std::size_t open = text.find("<" + name + ">");
  // The trailing space keeps ds:Signature from matching ds:SignatureValue.
  if (open == std::string::npos) open = text.find("<" + name + " ");
  const std::size_t start = text.find('>', open);
  // The check can wait until after the searches because find from npos just yields npos. With the
  // start tag's bracket at 2 and the end tag at 5, substr(3, 2) returns the two characters
  // between.
  const std::size_t close = text.find("</" + name + ">", open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return text.substr(start + 1, close - start - 1);
}

}  // namespace xades_selftest
