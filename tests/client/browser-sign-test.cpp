// The whole road in headless Chromium: a page of an allowed origin runs the handshake, lists the cards and
// the certificates of the token and gets a PKCS#1 signature that openssl verifies with the certificate the
// page listed. SoftHSM2 is the card's driver and the card emulator sits in pcscd's virtual reader.
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <filesystem>

#include "action-bench.h"
#include "browser-bench.h"
#include "cms-check.h"
#include "xades-verify.h"

namespace {

using namespace vorn::test;

const QString kPageOrigin = QStringLiteral("http://localhost:8080");
// The letters outside ASCII make 26 characters into 33 bytes of UTF-8, so a wrong conversion
// anywhere between the test, the page and the card changes the digest and fails the signature
// checks.
const std::string kText = "Çözüm: pay 100 € to Gülşen";

class BrowserSignTest : public vorn::test::BenchSuite<BrowserSignTest> {
 protected:
  // GoogleTest calls this once before the suite's first test, so the tests share one bench and its
  // log; a test that searches the log takes a mark first.
  static void SetUpTestSuite() { bench = new ActionBench({kPageOrigin}); }
};

// The page's results are checked against what the test itself put on the token: the certificate by
// its exact PEM text, the signature by openssl with that certificate's key.
TEST_F(BrowserSignTest, PageListsCardsAndCertificatesAndGetsAVerifiedSignature) {
  CertSpec spec;
  spec.subject = {{"C", "TR"}, {"CN", "Browser Signer"}, {"serialNumber", "12345678901"}};
  spec.serial = "4242";
  SoftHsm::instance().addToken("Browser", {{"browser", "0B", spec}});
  auto card = bench->insertTokenCard(kReader0Port);
  ASSERT_TRUE(card);
  bench->addSecret(kUserPin);
  const std::string home = browserHome(bench->credentials().rootCertificate());
  // Taken before the flow starts, so the log searches at the end can't be satisfied by lines that
  // were already there.
  const std::size_t mark = bench->logMark();
  // The text goes into the JSON unescaped, which works only while it holds no quote, backslash or
  // control character; flowValue has its arguments built by jsonText instead.
  const QJsonObject outcome = runBrowserFlow(home, "localhost", 8080, "sign",
                                             std::string(R"({"pin":")") + kUserPin + R"(","text":")" + kText + "\"}");
  // Removed before the first ASSERT, which returns from the test on failure and would leave the
  // folder behind.
  std::filesystem::remove_all(home);
  ASSERT_TRUE(outcome.contains("value")) << jsonText(outcome) << bench->logSince(mark);
  const QJsonObject value = outcome.value("value").toObject();

  const QJsonArray cards = value.value("cards").toArray();
  ASSERT_FALSE(cards.isEmpty());
  EXPECT_EQ(cards.at(0).toObject().value("library").toString(), "aetpkss1");
  EXPECT_EQ(cards.at(0).toObject().value("smartCardType").toString(), "token");
  // The slot the page reports must equal a listed card in every member, as contains compares whole
  // objects.
  EXPECT_TRUE(cards.contains(value.value("slot"))) << jsonText(value);

  EXPECT_EQ(value.value("serialNumber").toString(), "4242");
  const std::string pem = value.value("pem").toString().toStdString();
  EXPECT_EQ(pem, certificatePem(SoftHsm::instance().object("browser").certificate.get()));

  // The signature verifies over SHA-256 of the page's UTF-8 text, with the listed certificate's key.
  const std::string signature = QByteArray::fromBase64(value.value("signature").toString().toLatin1()).toStdString();
  // An RSA signature is as long as the modulus, so 256 bytes mean a 2048-bit key. Missing or cut
  // Base64 decodes to fewer bytes and stops the test here, before openssl is asked.
  ASSERT_EQ(signature.size(), 256u);
  bench->addSecret(value.value("signature").toString().toStdString());
  const std::string dir = bench->dir().path();
  writeFile(dir + "/browser-cert.pem", pem);
  writeFile(dir + "/browser.sig", signature);
  // pkeyutl takes the digest, not the message: the file holds the 32 raw bytes of SHA-256, and
  // digest:sha256 below makes openssl expect the matching PKCS#1 DigestInfo around them.
  writeFile(dir + "/browser.digest",
            QCryptographicHash::hash(QByteArray::fromStdString(kText), QCryptographicHash::Sha256).toStdString());
  const ProgramResult verified = runProgram(
      "openssl", {"pkeyutl", "-verify", "-certin", "-inkey", QString::fromStdString(dir + "/browser-cert.pem"), "-sigfile",
                  QString::fromStdString(dir + "/browser.sig"), "-in", QString::fromStdString(dir + "/browser.digest"),
                  "-pkeyopt", "digest:sha256"});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos) << verified.output;

  // This error sits inside the flow's value, beside the good signature: the refused PIN did not
  // end the flow, which would have given an outcome with "error" and no "value".
  EXPECT_EQ(value.value("wrongPin").toObject().value("name").toString(), "ERROR_INVALID_PIN") << jsonText(value);
  const std::string log = bench->logSince(mark);
  // The newline in the searched text pins the end of the line, so a longer origin such as one with
  // port 80801 would not match.
  EXPECT_NE(log.find("Kavren: Client connected origin: http://localhost:8080\n"), std::string::npos) << log;
  EXPECT_NE(log.find("XVSigner : Completed action - initialize\n"), std::string::npos) << log;
  EXPECT_NE(log.find("XVSigner : Completed signPKCS1\n"), std::string::npos) << log;
}

// ---- every function, and the forms its result takes

QByteArray bytesOf(const QJsonValue& base64Text) { return QByteArray::fromBase64(base64Text.toString().toLatin1()); }

// The pattern is searched for anywhere in the text, so callers anchor it with ^ and $ themselves.
// A value that is no JSON string reads as empty text: the number 42 fails "^[0-9]+$" while "42"
// passes.
bool matches(const char* pattern, const QJsonValue& text) {
  return QRegularExpression(pattern).match(text.toString()).hasMatch();
}

// The value of a flow run by a browser that trusts the service's root; empty after a failure.
QJsonObject flowValue(const ActionBench& bench, const std::string& flow, const QJsonObject& args) {
  // Each call gets its own home, so no browser profile or certificate database carries over from
  // one flow to the next.
  const std::string home = browserHome(bench.credentials().rootCertificate());
  const QJsonObject outcome = runBrowserFlow(home, "localhost", 8080, flow, jsonText(args));
  std::filesystem::remove_all(home);
  // EXPECT rather than ASSERT, which can't be used in a function that returns a value. After a
  // failure the caller goes on with an empty object, and its own checks fail on the missing
  // members.
  EXPECT_TRUE(outcome.contains("value")) << jsonText(outcome) << bench.log();
  return outcome.value("value").toObject();
}

// A listed certificate: its members and their JavaScript kinds, its DER and PEM those of the certificate.
void expectCertificateForm(const QJsonObject& listed, X509* certificate, const std::string& subjectSerialNumber) {
  // Names the certificate in each failure below; without it the failures of different callers
  // would show the same lines.
  SCOPED_TRACE(jsonText(listed));
  const QJsonObject kinds = listed.value("types").toObject();
  for (const char* key : {"pem", "serialNumber", "commonName", "issuer", "notAfter", "notBefore", "subject",
                          "subjectCommonName", "subjectSerialNumber"}) {
    EXPECT_EQ(kinds.value(key).toString().toStdString(), "string") << key;
  }
  EXPECT_EQ(kinds.value("isExpired").toString().toStdString(), "boolean");
  // toBool gives false for a missing member too, so it is the "boolean" kind checked above that
  // proves isExpired is there.
  EXPECT_FALSE(listed.value("isExpired").toBool());
  EXPECT_EQ(bytesOf(listed.value("der")).toStdString(), certificateDer(certificate));
  EXPECT_EQ(listed.value("pem").toString().toStdString(), certificatePem(certificate));
  EXPECT_TRUE(matches("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d GMT$", listed.value("notAfter")));
  EXPECT_TRUE(matches("^[0-9]+$", listed.value("serialNumber")));
  EXPECT_EQ(listed.value("subjectSerialNumber").toString().toStdString(), subjectSerialNumber);
}

// Initialised in the order written: kText, then the content, then its digest. Moving one of them
// above its source would read a string not yet constructed.
const QByteArray kContent = QByteArray::fromStdString(kText);
const QByteArray kDigest = QCryptographicHash::hash(kContent, QCryptographicHash::Sha256);

// The README's namespaced document and the XPaths it signs it by.
const char kInvoice[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
    xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
    xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2"
    xmlns:ext="urn:oasis:names:specification:ubl:schema:xsd:CommonExtensionComponents-2">
  <ext:UBLExtensions><ext:UBLExtension><ext:ExtensionContent/></ext:UBLExtension></ext:UBLExtensions>
  <cbc:ID>KVR2026000000042</cbc:ID>
  <cac:AccountingSupplierParty><cac:Party Id="Supplier-Party"><cbc:Name>Kavren</cbc:Name></cac:Party>
  </cac:AccountingSupplierParty>
</Invoice>
)";
// The empty element that is to receive the signature; the test later looks for ds:Signature as its
// first child.
const char kInvoicePlace[] = "/Invoice/ext:UBLExtensions/ext:UBLExtension/ext:ExtensionContent";
// The only element with an Id, Supplier-Party, which the signature's reference has to name as
// "#Supplier-Party".
const char kInvoicePart[] = "/Invoice/cac:AccountingSupplierParty/cac:Party";
// A signature of several MiB: more than String.fromCharCode(...bytes) takes.
const int kLargeBytes = 4 << 20;

// One browser run calls the functions on both cards and returns their results as one value; the
// rest of the test takes it apart. Most checks are EXPECT, so one wrong form doesn't hide the
// others; ASSERT guards the sizes that later indexing relies on.
TEST_F(BrowserSignTest, TokenAndAkisFunctionsGiveTheirResultsInTheDocumentedForms) {
  CertSpec spec;
  spec.subject = {{"C", "TR"}, {"CN", "Every Function"}};
  spec.serial = "4343";
  SoftHsm::instance().addToken("Every", {{"every", "0C", spec}});
  X509* const tokenCertificate = SoftHsm::instance().object("every").certificate.get();
  const vorn::test::AkisObject akisObject =
      vorn::test::makeAkisObject(bench->dir(), "4660", "Ayse Celik", 1, "A1A2", bench->ca(), bench->caKey());
  vorn::test::AkisCardSpec akisSpec;
  akisSpec.pin = "4321";
  // The spec holds a pointer to akisObject, not a copy. The object is declared before the inserted
  // card and therefore destroyed after it.
  akisSpec.objects = {&akisObject};
  bench->addSecret(akisSpec.pin);
  bench->addSecret(kUserPin);
  // The identifiers travel as arrays of numbers, not dotted text; the second is SHA-256,
  // 2.16.840.1.101.3.4.2.1.
  const QJsonObject policy{{"policyOID", QJsonArray{2, 16, 792, 1, 61, 0, 1, 5070, 3, 1, 1}},
                           {"policyDigestAlgorithmOID", QJsonArray{2, 16, 840, 1, 101, 3, 4, 2, 1}},
                           {"policyDescription", "Elektronik imza politikası"},
                           {"profileDocumentLink", "http://policy.example.test/profile.pdf"}};
  // kText needs no escaping here as it has no markup characters, so the enveloped result can be
  // searched for the same item element, byte for byte.
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doc><item>" + kText + "</item></doc>\n";
  auto token = bench->insertTokenCard(kReader0Port);
  auto akis = bench->insertAkisCard(kReader1Port, akisSpec);
  ASSERT_TRUE(token && akis);
  const QJsonObject value = flowValue(
      *bench, "cards",
      {{"pin", kUserPin}, {"akisPin", "4321"}, {"serial", "4343"}, {"text", QString::fromStdString(kText)},
       {"xml", QString::fromStdString(xml)}, {"signatureNodeXPath", "/doc"}, {"policy", policy},
       {"largeBytes", kLargeBytes},
       {"invoice", QJsonObject{{"xml", kInvoice}, {"signatureNodeXPath", kInvoicePlace},
                               {"nodeToSignXPath", kInvoicePart}}}});
  const std::string text = jsonText(value);

  // An AKIS card by its reader; a token by its slot's description, blank-padded to 64 characters.
  const QJsonArray cards = value.value("cards").toArray();
  ASSERT_GE(cards.size(), 2) << text;
  // Compared as a whole object, so an added, missing or differently typed member fails, such as a
  // slotId given as the number 2.
  EXPECT_EQ(cards.at(0).toObject(), (QJsonObject{{"terminal", "Virtual PCD 00 01"}, {"slotId", "2"},
                                                 {"library", "akisp11"}, {"smartCardType", "token"},
                                                 {"cardType", "Virtual PCD 00 01"}}))
      << text;
  for (const QJsonValue& card : cards) {
    const QJsonObject slot = card.toObject();
    if (slot.value("library") == "akisp11") continue;
    // QJsonObject returns its keys sorted, so the expected list is alphabetical and says nothing
    // of the order in the page's object.
    EXPECT_EQ(slot.keys(), (QStringList{"cardType", "library", "slotId", "smartCardType", "terminal"}));
    EXPECT_EQ(slot.value("library").toString().toStdString(), "aetpkss1");
    EXPECT_EQ(slot.value("smartCardType").toString().toStdString(), "token");
    EXPECT_EQ(slot.value("terminal"), slot.value("cardType"));
    // The pattern wants at least one trailing blank, and the size check below fixes how many:
    // "SoftHSM slot ID 0x" is 18 characters, so eight hex digits leave 38 blanks up to 64.
    EXPECT_TRUE(matches("^SoftHSM slot ID 0x[0-9a-f]+ +$", slot.value("cardType"))) << text;
    EXPECT_EQ(slot.value("cardType").toString().size(), 64);
    EXPECT_TRUE(matches("^[0-9]+$", slot.value("slotId")));
  }
  const QJsonArray certificates = value.value("certificates").toArray();
  ASSERT_EQ(certificates.size(), 1) << text;
  const QJsonObject certificate = certificates.at(0).toObject();
  // The subject in spec has only C and CN, so the fixed text for a missing serial number is
  // expected.
  expectCertificateForm(certificate, tokenCertificate, "No Subject Serial Number");
  // Despite its name the member holds the subject's values in order, each followed by a blank,
  // hence the blank at the end.
  EXPECT_EQ(certificate.value("commonName").toString().toStdString(), "TR Every Function ");
  EXPECT_EQ(certificate.value("issuerCommonName").toString().toStdString(), "Every Function");
  const QJsonArray akisCertificates = value.value("akisCertificates").toArray();
  ASSERT_EQ(akisCertificates.size(), 1) << text;
  const QJsonObject akisCertificate = akisCertificates.at(0).toObject();
  expectCertificateForm(akisCertificate, akisObject.certificate.get(), "12345678901");
  EXPECT_EQ(akisCertificate.value("subject").toString().toStdString(), "TR 12345678901 Ayse Celik ");
  EXPECT_EQ(akisCertificate.value("issuer").toString().toStdString(), "CN=Vorn Test CA,O=Vorn Test,C=TR");

  EXPECT_TRUE(vorn::test::opensslVerifies(bench->dir(), akisObject.certificate.get(), kDigest,
                                          bytesOf(value.value("akisSignature"))));
  const QByteArray cades = bytesOf(value.value("cades"));
  // No content is passed, so openssl must find it inside the structure. The token's certificate is
  // given as its own trust anchor.
  const vorn::test::VerifierOutcome attached = vorn::test::opensslCmsVerify(bench->dir(), cades, tokenCertificate);
  EXPECT_TRUE(attached.verified) << attached.output;
  // DER orders a SET OF by the encoded bytes, where the length comes early. With an issuer this
  // short signingCertificateV2 is the shorter attribute and precedes the policy; a much longer
  // issuer name would turn the two round, as in policyFirst.
  EXPECT_EQ(vorn::test::signedAttributeTypes(vorn::test::cmsPrint(bench->dir(), cades)),
            vorn::test::AttributeOrders().policy);
  const vorn::test::VerifierOutcome detached =
      vorn::test::opensslCmsVerify(bench->dir(), bytesOf(value.value("cadesDigest")), tokenCertificate, &kContent);
  EXPECT_TRUE(detached.verified) << detached.output;

  namespace xv = vorn::test::xades;
  // Built from the certificate the test made, not from the one the page listed, so the page can't
  // vouch for its own signer.
  const xv::VerifySpec signer{certificateDer(tokenCertificate), {certificatePem(tokenCertificate)}};
  const std::string enveloped = value.value("enveloped").toString().toStdString();
  // An empty list is the passing result; comparing with one makes GoogleTest print the entries
  // when there are some.
  EXPECT_EQ(xv::verifyXades(value.value("enveloping").toString().toStdString(), signer), std::vector<std::string>{});
  EXPECT_EQ(xv::verifyXades(enveloped, signer), std::vector<std::string>{});
  EXPECT_NE(enveloped.find("<item>" + kText + "</item>"), std::string::npos) << enveloped;
  const std::string counterSigned = value.value("counterSigned").toString().toStdString();
  const std::vector<std::string> ids = xv::signatureIds(counterSigned);
  // Must stay an ASSERT: ids[1] is read below and would be out of bounds with a single signature.
  ASSERT_EQ(ids.size(), 2u) << counterSigned;
  xv::VerifySpec both = signer;
  both.signatureIds = {"", ids[1]};
  EXPECT_EQ(xv::verifyXades(counterSigned, both), std::vector<std::string>{});

  // No reader holds an identity card or none: nothing to list.
  EXPECT_EQ(value.value("readers").toObject().value("error").toObject(),
            (QJsonObject{{"name", "ERROR_NO_TERMINAL_FOUND"}, {"code", "8"},
                         {"message", "no card reader with a usable card was found"}}))
      << text;
  EXPECT_EQ(value.value("monitoring").toString().toStdString(), "0");
  EXPECT_EQ(value.value("emptyPin").toObject().value("error").toObject().value("name").toString().toStdString(),
            "InvalidArgumentError");

  // SoftHSM2's spare slot, whose token is not initialised, is listed; its certificates cannot be read.
  const QJsonArray listings = value.value("tokenListings").toArray();
  // The message is cut because text also holds the large signature, more than 5.5 million
  // characters of Base64.
  EXPECT_TRUE(listings.contains("certificates")) << text.substr(0, 2000);
  EXPECT_TRUE(listings.contains("ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES")) << text.substr(0, 2000);

  // Several MiB of signature through the library's bytesToBase64.
  const QByteArray large = bytesOf(value.value("largeCades"));
  // The structure carries the 4194304 bytes of content as well as the certificate and signature,
  // so it must be larger than the content alone.
  EXPECT_GT(large.size(), kLargeBytes);
  const vorn::test::VerifierOutcome largeVerified = vorn::test::opensslCmsVerify(bench->dir(), large, tokenCertificate);
  EXPECT_TRUE(largeVerified.verified) << largeVerified.output;
  // No data, attached: no content is written, so it verifies over empty content given to it.
  const QByteArray emptyAttached = bytesOf(value.value("emptyAttached"));
  const vorn::test::VerifierOutcome alone = vorn::test::opensslCmsVerify(bench->dir(), emptyAttached, tokenCertificate);
  EXPECT_FALSE(alone.verified);
  EXPECT_NE(alone.output.find("no content"), std::string::npos) << alone.output;
  // Empty, but passed by address: the pointer is not null, so openssl is given a content of zero
  // bytes, unlike the call above, which gives none and must fail.
  const QByteArray none;
  const vorn::test::VerifierOutcome overNothing =
      vorn::test::opensslCmsVerify(bench->dir(), emptyAttached, tokenCertificate, &none);
  EXPECT_TRUE(overNothing.verified) << overNothing.output;

  // The document's own prefixes, and an unprefixed step for the element in the default namespace.
  const std::string invoice = value.value("invoice").toString().toStdString();
  xv::XmlsecOptions byParty;
  byParty.trustedCertificatesPem = signer.trustedCertificatesPem;
  // Without a DTD an XML parser doesn't know that Id on cac:Party is an identifier, and xmlsec
  // could not resolve "#Supplier-Party". The entry is the element's namespace, a colon and its
  // local name.
  byParty.extraIdElements = {"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2:Party"};
  const xv::XmlsecVerdict partVerified = xv::xmlsecVerify(invoice, byParty);
  EXPECT_TRUE(partVerified.valid) << partVerified.output;
  xv::SantuarioOptions santuario;
  santuario.expectedCertificateDer = signer.signerCertificateDer;
  // A second, independent implementation checks the same document and compares the signer with the
  // expected certificate.
  EXPECT_TRUE(xv::santuarioVerify(invoice, santuario).allValid());
  EXPECT_TRUE(matches("<ext:ExtensionContent>\\s*<ds:Signature ", value.value("invoice"))) << invoice;
  EXPECT_NE(invoice.find("URI=\"#Supplier-Party\""), std::string::npos) << invoice;
  EXPECT_EQ(value.value("otherPrefix").toObject().value("error").toObject().value("name").toString().toStdString(),
            "ERROR_INVALID_XML_SIGNATURE_TARGET");
}

// Only the second virtual reader holds a card. The first must be empty when the flow runs, so a
// card left in it by another test would fail the reader list.
TEST_F(BrowserSignTest, IdentityCardFunctionsGiveTheirResultsInTheDocumentedForms) {
  const vorn::test::TckkHolder holder =
      vorn::test::makeTckkHolder(bench->dir(), "Ayse Celik", "12345678901", bench->ca(), bench->caKey());
  vorn::test::TckkCardSpec spec;
  spec.pin = "5678";
  bench->addSecret(spec.pin);
  auto card = bench->insertTckkCard(kReader1Port, holder, spec);
  ASSERT_TRUE(card);
  const QJsonObject value = flowValue(*bench, "identity", {{"pin", "5678"}, {"text", QString::fromStdString(kText)}});
  // Builds the expected entry of one reader: only slotId and isCardInserted depend on the card,
  // and the reader's name appears as both terminal and cardType.
  const auto reader = [](const char* name, bool card) {
    return QJsonObject{{"terminal", name}, {"slotId", card ? "1" : "0"}, {"smartCardType", "tckk-standard-card-reader"},
                       {"providesPINReader", false}, {"isCardInserted", card}, {"cardType", name}};
  };
  EXPECT_EQ(value.value("readers").toArray(),
            (QJsonArray{reader("Virtual PCD 00 00", false), reader("Virtual PCD 00 01", true)}))
      << jsonText(value);
  const QJsonObject certificate = value.value("certificate").toObject();
  expectCertificateForm(certificate, holder.certificate.get(), "12345678901");
  // This listing leaves the member out altogether, whereas the token's certificate above has it.
  EXPECT_FALSE(certificate.contains("issuerCommonName"));
  // The card signs the digest it is given; without a PIN pad an empty PIN reaches it and is refused.
  EXPECT_TRUE(vorn::test::opensslVerifiesPss(bench->dir(), holder.certificate.get(), kDigest,
                                             bytesOf(value.value("signature"))));
  const QJsonObject emptyPin = value.value("emptyPin").toObject().value("error").toObject();
  EXPECT_EQ(emptyPin.value("name").toString().toStdString(), "CARD_STATUS_WORD") << jsonText(value);
  // The card's status word as decimal text: 0x6700 is 103 * 256 = 26368, the ISO 7816 code for a
  // wrong length.
  EXPECT_EQ(emptyPin.value("code").toString().toStdString(), "26368");
  // A signature command the card refuses (6700 for data of 31 bytes) gives no signature, not its status word.
  const QJsonObject shortData = value.value("shortData").toObject().value("error").toObject();
  // 31 bytes are one short of a SHA-256 digest. The error has a name and code of its own, 75, so a
  // caller can tell it from the CARD_STATUS_WORD of the empty PIN.
  EXPECT_EQ(shortData.value("name").toString().toStdString(), "ERROR_CARD_RETURNED_NO_SIGNATURE") << jsonText(value);
  EXPECT_EQ(shortData.value("code").toString().toStdString(), "75");
}

}  // namespace
