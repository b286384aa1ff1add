// "signXaDES_BES_Enveloping" and "signXaDES_BES_Enveloped" end to end: the staged service over its
// TLS WebSocket, SoftHSM2 at the configured driver path and an emulated AKIS card; every signature
// checked by xmlsec1, by Apache Santuario and by its XAdES properties.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "action-bench.h"
#include "xades-verify.h"

namespace {

namespace xv = vorn::test::xades;
using vorn::test::ActionBench;
using vorn::test::fromBase64;
using vorn::test::replyObjects;

// Used both to make the token's certificate and to ask for it in sign(), so the two cannot drift
// apart.
const char* const kSerial = "7340032";
const char* const kUbl = "urn:oasis:names:specification:ubl:schema:xsd:Invoice-2";

// The outcome of one request. The code and xml stay empty when the reply does not carry them; xml
// is the signature member after base64 decoding, and reply is the untouched text for failure
// messages.
struct Signed {
  std::string code;
  std::string xml;
  std::string reply;
};

class XadesActions : public vorn::test::BenchSuite<XadesActions> {
 protected:
  static void SetUpTestSuite() {
    bench = new ActionBench();
    if (!bench->ready()) return;
    vorn::test::CertSpec spec;
    // The Turkish letters put non-ASCII names into the certificate, so the signatures made with
    // the token have to carry them correctly.
    spec.subject = {{"C", "TR"}, {"O", "Kavren Yazılım"}, {"CN", "Şule Öztürk"}, {"serialNumber", "10000000146"}};
    spec.serial = kSerial;
    slot = vorn::test::SoftHsm::instance().addToken("XAdES", {{"xades-signer", "0B", spec}});
    // Borrowed pointers: the SoftHsm object keeps ownership, so they must not be freed here.
    certificate = vorn::test::SoftHsm::instance().object("xades-signer").certificate.get();
    key = vorn::test::SoftHsm::instance().object("xades-signer").key.get();
  }

  // A request of the action over the document with the token's fields; extra members override.
  static Signed sign(const char* action, const std::string& data, QJsonObject extra = {}) {
    // The defaults form a complete token request except for signatureNodeXPath and counterSign,
    // which depend on the action and come from the caller. The document is encoded from its raw
    // bytes, so its own character encoding is kept.
    QJsonObject request{{"action", action},
                        {"transactionUUID", "T-xades"},
                        {"pincode", vorn::test::kUserPin},
                        {"certSerialNumber", kSerial},
                        {"library", "aetpkss1"},
                        {"slotId", QString::number(slot)},
                        {"dataBase64", QString::fromLatin1(QByteArray::fromStdString(data).toBase64())},
                        {"addSigningTime", true},
                        {"signerClaimedRole", "Tedarikçi"}};
    // Inserting an existing key replaces its value, so a test can turn one default bad, such as
    // {"slotId", "x"}, and leave the rest valid.
    for (auto it = extra.begin(); it != extra.end(); ++it) request.insert(it.key(), it.value());
    Signed s;
    s.reply = bench->request(QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString(), 60000);
    const auto objects = replyObjects(s.reply);
    // The empty code differs from "0", so the caller's assertion fails and prints the raw reply.
    if (objects.empty()) return s;
    s.code = objects.at(0).count("responseCode") ? objects.at(0).at("responseCode") : "";
    if (objects.at(0).count("signature")) s.xml = fromBase64(objects.at(0).at("signature"));
    return s;
  }
  // The place is an XPath that says where in the document the new signature goes.
  static Signed enveloped(const std::string& xml, const std::string& place, QJsonObject extra = {}) {
    extra.insert("signatureNodeXPath", QString::fromStdString(place));
    return sign("signXaDES_BES_Enveloped", xml, extra);
  }
  // Sends no place: a counter-signature takes its position from the signature already in the
  // document.
  static Signed counterSigned(const std::string& xml) {
    return sign("signXaDES_BES_Enveloped", xml, {{"counterSign", true}});
  }

  // xmlsec1, Santuario and the XAdES properties accept the signature with this Id (the first when empty).
  static void expectVerified(const std::string& xml, const std::string& id,
                             const std::vector<std::string>& idElements = {}) {
    xv::XmlsecOptions options;
    options.trustedCertificatesPem = {vorn::test::certificatePem(certificate)};
    options.nodeId = id;
    options.extraIdElements = idElements;
    const xv::XmlsecVerdict verdict = xv::xmlsecVerify(xml, options);
    EXPECT_TRUE(verdict.valid) << id << "\n" << verdict.output << "\n" << xml.substr(0, 4000);
    xv::SantuarioOptions santuario;
    santuario.expectedCertificateDer = vorn::test::certificateDer(certificate);
    santuario.signatureId = id;
    const xv::SantuarioRun run = xv::santuarioVerify(xml, santuario);
    EXPECT_TRUE(run.allValid()) << id << "\n" << run.output;
    EXPECT_THAT(xv::checkXadesProperties(xml, vorn::test::certificateDer(certificate), id), testing::IsEmpty());
  }
  // A key and certificate of the bench's CA for an AKIS card, and the card holding it in the first reader.
  static vorn::test::AkisObject akisSigner(const std::string& serial, const std::string& name) {
    return vorn::test::makeAkisObject(bench->dir(), serial, name, 1, "01", bench->ca(), bench->caKey());
  }
  static std::unique_ptr<vorn::test::CardEmulator> insertAkisCard(const vorn::test::AkisObject& object) {
    vorn::test::AkisCardSpec spec;
    spec.objects = {&object};
    return bench->insertAkisCard(vorn::test::kReader0Port, spec);
  }
  // The Id of the last ds:Signature (the one just added).
  static std::string newest(const std::string& xml) { return xv::signatureIds(xml).back(); }

  static int slot;
  static X509* certificate;
  static EVP_PKEY* key;
};
int XadesActions::slot = 0;
X509* XadesActions::certificate = nullptr;
EVP_PKEY* XadesActions::key = nullptr;

TEST_F(XadesActions, EnvelopingSignatureOfData) {
  const std::string data = "Fatura verisi: ğüşıöç ĞÜŞİÖÇ \x01\x02\xff";
  const QJsonObject policy{{"policyOID", QJsonArray{2, 16, 792, 1}}, {"policyDescription", "Politika"},
                           {"policyDigestHex", "0A1b"}};
  const Signed s = sign("signXaDES_BES_Enveloping", data,
                        {{"jobUUID", "J-1"}, {"signingTime", "05/03/2021 14:30:00"}, {"addSignaturePolicy", true},
                         {"signaturePolicy", policy}});
  ASSERT_EQ(s.code, "0") << s.reply;
  EXPECT_THAT(vorn::test::maskNonces(s.reply),
              testing::MatchesRegex(R"(\[\{"responseCode": "0","transactionUUID": "T-xades","jobUUID": "J-1",)"
                                    R"("nonce": "N","signature": "[A-Za-z0-9+/=]+"\}\])"));
  EXPECT_EQ(s.xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ds:Signature", 0), 0u);
  // The policy is read, never written; the signing time is the clock's.
  EXPECT_EQ(s.xml.find("Politika"), std::string::npos);
  EXPECT_EQ(s.xml.find("2021-03-05"), std::string::npos);
  EXPECT_NE(s.xml.find("<xades:SigningTime>"), std::string::npos);
  expectVerified(s.xml, "Signature-Id-1");
  EXPECT_NE(log().find("XVSigner : Executing method signXadesBesAsJSON"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Data Length: " + std::to_string(data.size())), std::string::npos);
  EXPECT_NE(log().find("INFO [default] XaDES : -------> Signed Object Node Id: Object-Id-2\n"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Completed signXadesBesAsJSON"), std::string::npos);
}

TEST_F(XadesActions, EnvelopedSignaturesOfTheCorpusDocuments) {
  struct Case {
    const char* document;
    const char* place;
  };
  const Case cases[] = {
      {"invoice-ubl.xml", "//ext:ExtensionContent"},
      {"no-namespace.xml", "/order"},
      {"markup-mix.xml", "/report"},
      {"turkish-utf8.xml", "/*"},
      {"turkish-iso-8859-9.xml", "/*"},
      {"turkish-windows-1254.xml", "/*"},
      {"entity-declared.xml", "/note"},
  };
  for (const Case& c : cases) {
    const Signed s = enveloped(xv::corpusDocument(c.document), c.place);
    ASSERT_EQ(s.code, "0") << c.document << "\n" << s.reply;
    expectVerified(s.xml, newest(s.xml));
    // The Ids added with the signature must not clash with those the document already has, or a
    // reference could point to the wrong element.
    EXPECT_THAT(xv::checkUniqueIds(s.xml), testing::IsEmpty()) << c.document;
  }
}

TEST_F(XadesActions, EnvelopedSignatureOfAnElementByItsIdAndOfASignedDocument) {
  const std::string invoice = xv::corpusDocument("invoice-ubl.xml");
  // nodeToSignXPath limits the signature to one element. That element has an Id, so the reference
  // must be "#Supplier-Party" instead of covering the whole document.
  const Signed part = enveloped(invoice, "//ext:ExtensionContent", {{"nodeToSignXPath", "//cac:Party[@Id]"}});
  ASSERT_EQ(part.code, "0") << part.reply;
  EXPECT_NE(part.xml.find("URI=\"#Supplier-Party\""), std::string::npos);
  // xmlsec is told which element carries the Id, written as namespace, colon and local name, so
  // that it can resolve the reference.
  expectVerified(part.xml, newest(part.xml),
                 {"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2:Party"});
  // A document that already holds a signature of another producer, signed again: the new signature
  // covers the old one and verifies; no Id occurs twice.
  const std::string foreign = xv::foreignSignedInvoice(certificate, key);
  const Signed again = enveloped(foreign, "//ext:ExtensionContent");
  ASSERT_EQ(again.code, "0") << again.reply;
  expectVerified(again.xml, newest(again.xml));
  EXPECT_THAT(xv::checkUniqueIds(again.xml), testing::IsEmpty());
}

// Each step signs the output of the step before, and then every signature in the result is
// verified. This shows both that the new one is right and that adding it did not break the older
// ones.
TEST_F(XadesActions, CounterSignaturesOneAfterTheOther) {
  const std::string foreign = xv::foreignSignedInvoice(certificate, key);
  const std::string target = xv::signatureIds(foreign).front();
  const Signed first = counterSigned(foreign);
  ASSERT_EQ(first.code, "0") << first.reply;
  const Signed second = counterSigned(first.xml);
  ASSERT_EQ(second.code, "0") << second.reply;
  const std::vector<std::string> ids = xv::signatureIds(second.xml);
  // One signature from the other producer and one from each of the two requests.
  ASSERT_EQ(ids.size(), 3u);
  for (const std::string& id : ids) expectVerified(second.xml, id);
  // Over the service's own enveloped signature of the invoice.
  const Signed own = enveloped(xv::corpusDocument("invoice-ubl.xml"), "//ext:ExtensionContent");
  ASSERT_EQ(own.code, "0");
  const Signed counter = counterSigned(own.xml);
  ASSERT_EQ(counter.code, "0") << counter.reply;
  for (const std::string& id : xv::signatureIds(counter.xml)) expectVerified(counter.xml, id);
  // Over an enveloping signature: the signature is the document.
  const Signed enveloping = sign("signXaDES_BES_Enveloping", "veri");
  ASSERT_EQ(enveloping.code, "0");
  const Signed overEnveloping = counterSigned(enveloping.xml);
  ASSERT_EQ(overEnveloping.code, "0") << overEnveloping.reply;
  // The enveloping signature and its counter-signature, with no other signature added.
  ASSERT_EQ(xv::signatureIds(overEnveloping.xml).size(), 2u);
  for (const std::string& id : xv::signatureIds(overEnveloping.xml)) expectVerified(overEnveloping.xml, id);
}

TEST_F(XadesActions, TenMegabyteInvoice) {
  // 10 << 20 is 10485760 bytes, sent in a single request and returned in a single reply.
  const Signed s = enveloped(xv::largeDocument(10 << 20), "//ext:ExtensionContent");
  // Cut to 300 characters, because the reply can be as large as the signed document.
  ASSERT_EQ(s.code, "0") << s.reply.substr(0, 300);
  // No signature Id is given, so the first one is checked; the invoice gets a single signature
  // here.
  xv::XmlsecOptions options;
  options.trustedCertificatesPem = {vorn::test::certificatePem(certificate)};
  const xv::XmlsecVerdict verdict = xv::xmlsecVerify(s.xml, options);
  EXPECT_TRUE(verdict.valid) << verdict.output;
  xv::SantuarioOptions santuario;
  santuario.expectedCertificateDer = vorn::test::certificateDer(certificate);
  EXPECT_TRUE(xv::santuarioVerify(s.xml, santuario).allValid());
}

// Four codes divide the refusals: 12 for request fields that cannot be used, 51 for content that
// cannot be handled as XML, 52 for an XPath that is valid but does not select a usable node, and
// 53 for a counter-signature with nothing to sign.
TEST_F(XadesActions, RefusalsAnswerTheirCodesAndNothingIsSigned) {
  const std::string invoice = xv::corpusDocument("invoice-ubl.xml");
  struct Case {
    std::string xml;
    QJsonObject fields;
    const char* code;
  };
  // A character that XML 1.0 cannot hold gives 51 wherever it comes from: the document's &#1; and
  // the escape character in the claimed role are treated alike. The external entity is refused as
  // well, so the file it names never gets into a signature.
  const Case cases[] = {
      {invoice, {{"signatureNodeXPath", "//cbc:Note"}}, "52"},                               // two places
      {invoice, {{"signatureNodeXPath", "//nothing"}}, "52"},
      {invoice, {{"signatureNodeXPath", "//cbc:Note/@xml:lang"}}, "52"},                    // an attribute
      {invoice, {{"signatureNodeXPath", "//ext:ExtensionContent"}, {"nodeToSignXPath", "//nothing"}}, "52"},
      {invoice, {{"signatureNodeXPath", "//ext:ExtensionContent"}, {"nodeToSignXPath", "//cbc:ID"}}, "52"},
      {invoice, {{"signatureNodeXPath", "//ext:ExtensionContent[["}}, "12"},                 // no XPath
      {invoice, {{"signatureNodeXPath", ""}}, "12"},
      {"<a>&#1;</a>", {{"signatureNodeXPath", "/a"}}, "51"},
      {"<?xml version='1.0' encoding='KOI8-R'?><a/>", {{"signatureNodeXPath", "/a"}}, "51"},
      {"<a>", {{"signatureNodeXPath", "/a"}}, "51"},
      {"<!DOCTYPE a [<!ENTITY x SYSTEM 'file:///etc/hostname'>]><a>&x;</a>", {{"signatureNodeXPath", "/a"}}, "51"},
      {"", {{"signatureNodeXPath", "/a"}}, "51"},
      {"<a/>", {{"signatureNodeXPath", "/a"}, {"signerClaimedRole", "rol\x1b"}}, "51"},
      {invoice, {{"counterSign", true}}, "53"},                                              // nothing to counter-sign
      {invoice, {{"counterSign", "true"}}, "12"},  // text, not a flag: enveloped, without a place
      {invoice, {{"signatureNodeXPath", "/*"}, {"slotId", "x"}}, "12"},
  };
  for (const Case& c : cases) {
    // Marks the log before the request, so the search below covers this case alone and not a
    // success logged earlier.
    const std::size_t at = bench->logMark();
    const Signed s = sign("signXaDES_BES_Enveloped", c.xml, c.fields);
    EXPECT_EQ(s.code, c.code) << s.reply;
    EXPECT_EQ(s.xml, "");
    EXPECT_EQ(bench->logSince(at).find("Successfully signed the data"), std::string::npos);
  }
  // Compares one refusal as a whole: the dispatcher's shape, with the nonce before transactionUUID
  // and no signature member.
  const Signed refused = enveloped(invoice, "//nothing");
  EXPECT_EQ(vorn::test::maskNonces(refused.reply),
            "[{\"responseCode\": \"52\",\"nonce\": \"N\",\"transactionUUID\": \"T-xades\"}]");
  EXPECT_NE(log().find("XVSigner : Cannot perform signXadesBESEnveloped due to code 52"), std::string::npos);
}

// A document to counter-sign whose text refers to entities its document type declares: refused with
// the XML code and its reason before the card is asked for the PIN (a wrong PIN spends no try).
TEST_F(XadesActions, CounterSignatureOfTextWithDeclaredEntitiesIsRefusedBeforeAnyLogin) {
  const Signed own = enveloped(xv::corpusDocument("entity-declared.xml"), "/note");
  ASSERT_EQ(own.code, "0") << own.reply;
  const std::string expanded = "<from>Kavren Yazılım Ltd. Şti.</from>";
  std::string withReference = own.xml;
  ASSERT_NE(withReference.find(expanded), std::string::npos) << own.xml;
  withReference.replace(withReference.find(expanded), expanded.size(), "<from>&company;</from>");
  const vorn::test::AkisObject object = akisSigner("5006", "Akis Karşı İmzacı");
  auto card = insertAkisCard(object);
  ASSERT_TRUE(card);
  const Signed s = sign("signXaDES_BES_Enveloped", withReference,
                        {{"counterSign", true}, {"library", "akisp11"}, {"slotId", "1"}, {"certSerialNumber", "5006"},
                         {"pincode", "7391"}});
  EXPECT_EQ(s.code, "51") << s.reply;
  EXPECT_EQ(s.xml, "");
  EXPECT_EQ(card->command("tries"), "ok 3");
  const std::vector<std::string> apdus = card->apdus();
  EXPECT_FALSE(apdus.empty());  // the certificate was read from the card
  for (const std::string& apdu : apdus) EXPECT_NE(apdu.substr(2, 2), "20") << apdu;  // and no PIN verified
  EXPECT_NE(log().find("ERROR [default] XaDES : The document refers to entities its document type declares\n"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("XVSigner : Cannot perform signXadesBESEnveloped due to code 51"), std::string::npos);
}

TEST_F(XadesActions, AnEmptySignatureFromTheDriverIsCode75) {
  ASSERT_TRUE(bench->installDriver(vorn::test::Driver::StandIn));
  vorn::test::StandIn::setFault("empty-signature");
  const Signed s = sign("signXaDES_BES_Enveloping", "x");
  vorn::test::StandIn::setFault("");
  ASSERT_TRUE(bench->installDriver(vorn::test::Driver::SoftHsm));
  EXPECT_EQ(s.code, "75") << s.reply;
}

TEST_F(XadesActions, EnvelopedSignatureWithAnAkisCard) {
  const vorn::test::AkisObject object = akisSigner("5005", "Akis İmzacı");
  auto card = insertAkisCard(object);
  ASSERT_TRUE(card);
  const Signed s = sign("signXaDES_BES_Enveloped", xv::corpusDocument("invoice-ubl.xml"),
                        {{"library", "akisp11"}, {"slotId", "1"}, {"certSerialNumber", "5005"},
                         {"signatureNodeXPath", "//ext:ExtensionContent"}});
  ASSERT_EQ(s.code, "0") << s.reply;
  xv::XmlsecOptions options;
  options.trustedCertificatesPem = {vorn::test::certificatePem(bench->ca())};
  EXPECT_TRUE(xv::xmlsecVerify(s.xml, options).valid);
  xv::SantuarioOptions santuario;
  santuario.expectedCertificateDer = vorn::test::certificateDer(object.certificate.get());
  EXPECT_TRUE(xv::santuarioVerify(s.xml, santuario).allValid());
  EXPECT_THAT(xv::checkXadesProperties(s.xml, vorn::test::certificateDer(object.certificate.get())),
              testing::IsEmpty());
}

}  // namespace
