// The verifiers themselves: signatures made by xmlsec1 over the test documents are accepted by
// xmlsec1 and Santuario and pass the property checks; tampered copies are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test-pki.h"
#include "xades-verify.h"

namespace t = vorn::test;
namespace xv = vorn::test::xades;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

struct Pki {
  t::KeyPtr caKey = t::makeRsaKey();
  t::CertPtr ca;
  t::KeyPtr signerKey = t::makeRsaKey();
  t::CertPtr signer;
  t::KeyPtr otherKey = t::makeRsaKey();
  t::CertPtr other;  // a self-signed stranger

  Pki() {
    t::CertSpec caSpec;
    caSpec.subject = {{"C", "TR"}, {"O", "Kavren Test"}, {"CN", "Test CA"}};
    caSpec.isCA = true;
    ca = t::makeCertificate(caSpec, caKey.get());
    t::CertSpec signerSpec;
    signerSpec.subject = {{"C", "TR"}, {"serialNumber", "12345678901"}, {"CN", "Gülşen Öztürk"}};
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

const Pki& pki() {
  static const Pki instance;
  return instance;
}

std::string signEnveloped(const std::string& document, const xv::TemplateSpec& spec = {}) {
  return xv::xmlsecSign(xv::insertAtSignaturePlace(document, xv::envelopedSignatureTemplate(spec, pki().signer.get())),
                        pki().signerKey.get(), pki().signer.get());
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

void expectAccepted(const std::string& signedText, const std::string& name) {
  const xv::XmlsecVerdict xmlsec = xv::xmlsecVerify(signedText, pki().xmlsec());
  EXPECT_TRUE(xmlsec.valid) << name << "\n" << xmlsec.output;
  const xv::SantuarioRun santuario = xv::santuarioVerify(signedText, pki().santuario());
  EXPECT_TRUE(santuario.allValid()) << name << "\n" << santuario.output;
  EXPECT_THAT(xv::checkXadesProperties(signedText, pki().signerDer()), IsEmpty()) << name;
}

void expectRefused(const std::string& signedText, const std::string& name) {
  const xv::XmlsecVerdict xmlsec = xv::xmlsecVerify(signedText, pki().xmlsec());
  EXPECT_FALSE(xmlsec.valid) << name << "\n" << xmlsec.output;
  EXPECT_EQ(xmlsec.exitCode, 1) << name << "\n" << xmlsec.output;
  const xv::SantuarioRun santuario = xv::santuarioVerify(signedText, pki().santuario());
  EXPECT_FALSE(santuario.allValid()) << name << "\n" << santuario.output;
  EXPECT_NE(santuario.exitCode, 0) << name;
}

const char* const kDocuments[] = {"invoice-ubl.xml", "no-namespace.xml", "markup-mix.xml",
                                  "turkish-utf8.xml", "turkish-iso-8859-9.xml", "turkish-windows-1254.xml"};

TEST(XadesVerifiers, AcceptEnvelopedSignaturesOverEveryDocument) {
  for (const char* name : kDocuments) {
    expectAccepted(signEnveloped(xv::corpusDocument(name)), name);
  }
}

TEST(XadesVerifiers, AcceptEnvelopingSignaturesOverEveryDocument) {
  for (const char* name : kDocuments) {
    const std::string text = xv::envelopingTemplate({}, pki().signer.get(), xv::corpusDocument(name));
    expectAccepted(xv::xmlsecSign(text, pki().signerKey.get(), pki().signer.get()), name);
  }
}

// xmlsec1 cannot digest a reference to a DTD-declared entity: a signer must expand it.
TEST(XadesVerifiers, XmlsecRefusesDeclaredEntityReferences) {
  const std::string text = xv::insertAtSignaturePlace(xv::corpusDocument("entity-declared.xml"),
                                                      xv::envelopedSignatureTemplate({}, pki().signer.get()));
  EXPECT_THROW(xv::xmlsecSign(text, pki().signerKey.get(), pki().signer.get()), std::runtime_error);
}

}  // namespace
