// CAdES-BES SignedData over content or a given digest, built as DER hexadecimal text.
#include "vorn-cades.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "big-integer.h"
#include "vorn-asn1.h"
#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-response-codes.h"

using namespace vorn::asn1;

namespace {

// Builds a CMS SignedData structure as hexadecimal text and has the token sign it. A signing run
// opens a token context, fetches the certificate into the task, and then encodes the structure
// from the inside out. Small parts are strings, while attached content is only referenced until
// the final text is written. The caller must supply the message digest in the task, because the
// content is not hashed here. An exception before the final write leaves the output as it was.
const QList<int> kIdData = {1, 2, 840, 113549, 1, 7, 1};
const QList<int> kIdSignedData = {1, 2, 840, 113549, 1, 7, 2};
const QList<int> kIdSha256 = {2, 16, 840, 1, 101, 3, 4, 2, 1};
const QList<int> kSha256WithRsa = {1, 2, 840, 113549, 1, 1, 11};
const QList<int> kContentType = {1, 2, 840, 113549, 1, 9, 3};
const QList<int> kMessageDigest = {1, 2, 840, 113549, 1, 9, 4};
const QList<int> kSigningTime = {1, 2, 840, 113549, 1, 9, 5};
const QList<int> kSigningCertificateV2 = {1, 2, 840, 113549, 1, 9, 16, 2, 47};
const QList<int> kSignaturePolicy = {1, 2, 840, 113549, 1, 9, 16, 2, 15};
const QList<int> kSpqUri = {1, 2, 840, 113549, 1, 9, 16, 5, 1};
const QList<int> kSpqUserNotice = {1, 2, 840, 113549, 1, 9, 16, 5, 2};

// The NULL parameters are written explicitly here, unlike in the policy hash further down.
QString sha256Algorithm() { return encodeSequenceOf({encodeObjectIdentifier(kIdSha256), encodeNull()}); }

// SEQ { type, SET { value } }
QString attribute(const QList<int>& type, const QString& value) {
  return encodeSequenceOf({encodeObjectIdentifier(type), encodeSet(value)});
}

// fromRawData only borrows the buffer, and toHex then makes an independent text. The same issuer
// text is used in the signer identifier and in the signing-certificate attribute, so both name the
// certificate identically.
QString issuerName(const vorn::x509::Certificate& certificate) {
  char* data = nullptr;
  int length = 0;
  vorn::x509::getIssuerAttributesDataAsHex(certificate.x509.get(), &data, &length);
  return QString::fromLatin1(QByteArray::fromRawData(data, length).toHex());
}

QString serialNumber(const vorn::x509::Certificate& certificate) {
  return encodeInteger(static_cast<std::string>(BigInteger(certificate.serialNumber)));
}

QByteArray octetsOf(const QString& hex) { return QByteArray::fromHex(hex.toLatin1()); }

// tag, DER length of everything inside, then the inner text.
CadesDer wrap(const char* tag, CadesDer inner) {
  // The length is taken before the new head is prepended, so it covers exactly what is being
  // enclosed. Five octets of content wrapped as "04" get the head 0405; wrapping that as "A0"
  // encloses seven octets and gives A0070405.
  inner.head.prepend(QLatin1String(tag) + integerTo7Bit(static_cast<std::uint64_t>(inner.octets())));
  return inner;
}

// Adds siblings before and after a part without touching its content pointer, so large content is
// not copied at each nesting level.
CadesDer around(const QString& before, CadesDer inner, const QString& after) {
  inner.head.prepend(before);
  inner.tail.append(after);
  return inner;
}

// Requires at least two arcs, then lets the encoder judge the rest by a trial encoding whose
// result is discarded. Its std::invalid_argument is translated into the policy error code; other
// exceptions pass through.
void checkArcs(const QList<int>& arcs, const char* what) {
  bool valid = arcs.size() >= 2;
  if (valid) {
    try {
      encodeObjectIdentifier(arcs);
    } catch (const std::invalid_argument&) {
      valid = false;
    }
  }
  if (!valid) {
    VORN_LOG(ERROR, CAdES) << "The signature policy's " << what << " is not a valid object identifier ("
                           << arcs.size() << " arcs)";
    throw vorn::codes::ERROR_INVALID_SIGNATURE_POLICY;
  }
}

std::size_t derTextSize(const CadesDer& der) {
  // The text has two characters per octet and QByteArray sizes are int. The largest accepted
  // structure is 1073741823 octets, giving 2147483646 characters.
  if (der.octets() > std::numeric_limits<int>::max() / 2) throw std::length_error("CMS text beyond 2 GiB");
  return static_cast<std::size_t>(der.octets()) * 2;
}

// head, lower-case hex of the content, tail: derTextSize(der) characters from text on.
void writeDerChars(const CadesDer& der, char* text) {
  const QByteArray head = der.head.toLatin1();
  const QByteArray tail = der.tail.toLatin1();
  char* at = std::copy(head.begin(), head.end(), text);
  // The pointer is null for detached or empty content, in which case head and tail simply join.
  if (der.content != nullptr) {
    at = vorn::text::writeLowerHex(reinterpret_cast<const unsigned char*>(der.content->constData()),
                                   static_cast<std::size_t>(der.content->size()), at);
  }
  std::copy(tail.begin(), tail.end(), at);
}

// Steps shared by both entry points; the texts are their log lines.
template <typename Text>
int sign(Text* out, CadesTask* task, const char* startText, const char* completedText) {
  VORN_LOG(INFO, CAdES) << "--------------------------------------------";
  VORN_LOG(INFO, CAdES) << startText;
  // Done before the token context is set up, so an unusable policy identifier is reported without
  // using the PIN.
  if (task->addSignaturePolicy) vorn::xvsigner::cades::checkSignatureProfile(task->signatureProfile);
  // The context owns the token side: released when it goes, whichever way this returns.
  CadesContext context;
  context.library = task->library;
  context.driverPath = task->driverPath;
  context.pin = task->pin;
  context.slotId = task->slotId;
  const int result = vorn::xvsigner::pkcs11::initializeSigningContextForSigning(&context);
  // Kept in the task because the encoding functions read it from there. The context receives a
  // pointer to the same object, so the task must outlive the context.
  task->certificate = vorn::xvsigner::pkcs11::getCertificateWithProvidedSerialNumber(&context, task->certSerialNumber);
  context.certificate = &task->certificate;
  // Written into both SignedData and SignerInfo, since both call encodeCMSVersion.
  task->cmsVersion = 1;
  // When content is attached, der points into task->content, which must not change before the text
  // has been written.
  const CadesDer der = encodeContentInfo(&context, task);
  vorn::xvsigner::cades::writeDerText(der, out);
  VORN_LOG(INFO, CAdES) << completedText;
  return result;
}

template <typename Text>
int signOverContent(Text* out, CadesTask* task) {
  return sign(out, task, "Starting generating CaDES signature", "Completed generating CaDES signature");
}

}  // namespace

namespace vorn::xvsigner::cades {

int signData(QByteArray* out, SigningTask* task) { return signOverContent(out, task); }

int signData(std::string* out, SigningTask* task) { return signOverContent(out, task); }

// Runs the same steps as signData and differs only in its log lines; whether content is embedded
// depends on the task, not on the entry point.
int signDigest(QByteArray* out, SigningTask* task) {
  return sign(out, task, "Starting signing digest", "Completed signing digest");
}

// A missing or unparseable time is replaced by the current time rather than reported as an error.
QDateTime signingTimeInUTC(const SigningTask* task) {
  if (task->signingTime.isNull() || !task->signingTime.isValid()) return QDateTime::currentDateTimeUtc();
  return task->signingTime.toUTC();
}

QString encodeSigningTimeValue(const QDateTime& utc) {
  const int year = utc.date().year();
  // CMS requires UTCTime for the years 1950 to 2049, because that type holds two year digits. The
  // year 2049 is written as 49, while 2050 needs GeneralizedTime. The year must already be the UTC
  // one, as local time can differ at New Year.
  if (year >= 1950 && year < 2050) return encodeUTCTime(utc);
  return encodeGeneralizedTime(utc);
}

// Both identifiers must pass, the policy's own and that of its digest algorithm; the first bad one
// throws.
void checkSignatureProfile(const SignatureProfile& profile) {
  checkArcs(profile.policyOID, "identifier");
  checkArcs(profile.policyDigestAlgorithmOID, "digest algorithm");
}

void writeDerText(const DerWithContent& der, QByteArray* out) {
  // Leaving the buffer uninitialised works because writeDerChars fills exactly derTextSize
  // characters; the two must keep agreeing.
  QByteArray text(static_cast<int>(derTextSize(der)), Qt::Uninitialized);
  writeDerChars(der, text.data());
  *out = std::move(text);
}

void writeDerText(const DerWithContent& der, std::string* out) {
  out->assign(derTextSize(der), '\0');  // in the room *out already has, if it is enough
  writeDerChars(der, out->data());
}

}  // namespace vorn::xvsigner::cades

// Nests SEQUENCE { signedData identifier, [0] { SEQUENCE { version, digest algorithms, content
// info, certificates, signer infos } } }. The content info is the starting piece and the rest is
// placed around it. The token signs while the signer infos are encoded.
CadesDer encodeContentInfo(CadesContext* context, CadesTask* task) {
  CadesDer signedData = encodeEncapContentInfo(context, task);
  const QString before = encodeCMSVersion(context, task) + encodeDigestAlgorithm(context, task);
  const QString after = encodeCertificates(context, task) + encodeSignerInfos(context, task);
  signedData = wrap("30", around(before, std::move(signedData), after));
  return wrap("30", around(encodeObjectIdentifier(kIdSignedData), wrap("A0", std::move(signedData)), QString()));
}

QString encodeCMSVersion(CadesContext*, CadesTask* task) { return encodeInteger(task->cmsVersion); }

QString encodeDigestAlgorithm(CadesContext*, CadesTask*) { return encodeSet(sha256Algorithm()); }

CadesDer encodeEncapContentInfo(CadesContext*, CadesTask* task) {
  CadesDer der;
  // Detached or empty content leaves just the id-data identifier: its 11 octets make a SEQUENCE
  // starting 30 0B.
  if (task->isAttached && !task->content.isEmpty()) {
    // The pointer must be set before wrapping, or the lengths would leave out the content.
    der.content = &task->content;
    der = wrap("A0", wrap("04", std::move(der)));
  }
  return wrap("30", around(encodeObjectIdentifier(kIdData), std::move(der), QString()));
}

QString encodeCertificates(CadesContext*, CadesTask* task) {
  // Holds the signer's certificate alone; no issuer certificates are added.
  return encodeTag(0, QString::fromStdString(vorn::x509::toHex(task->certificate.x509.get())));
}

QString encodeSignerInfos(CadesContext* context, CadesTask* task) { return encodeSet(encodeSignerInfo(context, task)); }

QString encodeSignerInfo(CadesContext* context, CadesTask* task) {
  // Encoded once and used both in the structure and for the signature. A second encoding could
  // pick up a later current time, and the signature would then not match the embedded attributes.
  const QString signedAttributes = encodeSignedAttributes(context, task);
  return encodeSequenceOf({encodeCMSVersion(context, task), encodeSignerIdentifier(context, task), sha256Algorithm(),
                           signedAttributes, encodeSignatureAlgorithm(context, task),
                           encodeSignature(context, task, signedAttributes)});
}

// Identifies the signer by issuer and serial number, the form that goes with SignerInfo version 1.
QString encodeSignerIdentifier(CadesContext*, CadesTask* task) {
  return encodeSequenceOf({issuerName(task->certificate), serialNumber(task->certificate)});
}

QString encodeSignedAttributes(CadesContext* context, CadesTask* task) {
  QList<QString> attributes;
  attributes << attribute(kContentType, encodeObjectIdentifier(kIdData));
  // A policy brings in the signing time even when addSigningTime is off.
  if (task->addSigningTime || task->addSignaturePolicy) {
    attributes << attribute(kSigningTime, vorn::xvsigner::cades::encodeSigningTimeValue(
                                              vorn::xvsigner::cades::signingTimeInUTC(task)));
  }
  attributes << attribute(kMessageDigest, encodeOctetString(task->messageDigest));
  attributes << attribute(kSigningCertificateV2, encodeSigningCertificateV2(context, task));
  if (task->addSignaturePolicy) {
    VORN_LOG(INFO, CAdES) << "Adding Signature Profile "
                          << vorn::text::logSafe(task->signatureProfile.policyDescription);
    attributes << attribute(kSignaturePolicy, encodeSignaturePolicy(task));
  }
  // A DER SET OF: members in the order of their octets.
  std::vector<std::pair<QByteArray, QString>> sorted;
  // Sorting uses decoded octets because the hex mixes cases: as text, "a" would sort after "B".
  // Each attribute starts with 30 and its length, so shorter ones tend to come first: content type
  // (30 18), signing time as UTCTime (30 1C), then a 32-octet digest (30 2F).
  for (const QString& item : attributes) sorted.emplace_back(octetsOf(item), item);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  QList<QString> ordered;
  for (auto& item : sorted) ordered << std::move(item.second);
  return encodeTag(0, ordered);
}

// Names SHA-256 with RSA, so it has to change together with the digest built in encodeSignature.
QString encodeSignatureAlgorithm(CadesContext*, CadesTask*) {
  return encodeSequenceOf({encodeObjectIdentifier(kSha256WithRsa), encodeNull()});
}

// mid(2) drops the two hex characters of the tag and keeps length and members, so A069... is
// signed as 3169... while the structure keeps A0. This relies on the tag being a single octet.
QString encodeSignature(CadesContext* context, CadesTask*, QString signedAttributes) {
  // The signature covers the attributes with the SET OF tag in place of [0] (RFC 5652, 5.4).
  const QString asSet = QString::fromStdString(vorn::encoding::intToHexStr(0x31)) + signedAttributes.mid(2);
  vorn::xvsigner::Signature job;
  // The token is given a DigestInfo around the SHA-256 of the attributes, not the attributes
  // themselves. The content is covered indirectly, through the message digest attribute.
  job.data = vorn::xvsigner::pkcs11::buildDigestInfoSHA256(vorn::crypto::digestSHA256(octetsOf(asSet)));
  vorn::xvsigner::pkcs11::signDigestWithProvidedSlotAndCertificate(context, &job);
  // Without this check an empty OCTET STRING would be encoded as the signature and the result
  // would look complete.
  if (job.signature.isEmpty()) {
    VORN_LOG(ERROR, CAdES) << "The token returned no signature";
    throw vorn::codes::ERROR_CARD_RETURNED_NO_SIGNATURE;
  }
  return encodeOctetString(job.signature);
}

// Binds the signature to this certificate through its hash, issuer and serial. No hash algorithm
// is written, because SHA-256 is the default of this attribute and DER omits defaults.
QString encodeSigningCertificateV2(CadesContext*, CadesTask* task) {
  const vorn::x509::Certificate& certificate = task->certificate;
  // Tag 4 is the directoryName choice of GeneralName, and the outer SEQUENCE is the list of names.
  const QString issuer = encodeSequence(encodeTag(4, issuerName(certificate)));
  const QString issuerSerial = encodeSequenceOf({issuer, serialNumber(certificate)});
  const QString hash = encodeOctetString(vorn::x509::calculateDigestSHA256(certificate.x509.get()));
  // From the inside: the certificate's entry, the list of entries with this single member, and the
  // attribute value itself.
  return encodeSequence(encodeSequence(encodeSequenceOf({hash, issuerSerial})));
}

// Relies on checkSignatureProfile having accepted both identifiers. The digest comes from the
// request as given and is not compared with the linked document. Link and description are both
// written, even when empty.
QString encodeSignaturePolicy(CadesTask* task) {
  const vorn::xvsigner::cades::SignatureProfile& profile = task->signatureProfile;
  const QString algorithm = encodeSequence(encodeObjectIdentifier(profile.policyDigestAlgorithmOID));  // no NULL
  const QString hash = encodeSequenceOf({algorithm, encodeOctetString(profile.policyDigest)});
  const QString uri = encodeSequenceOf(
      {encodeObjectIdentifier(kSpqUri), encodeIA5String(QString::fromStdString(profile.profileDocumentLink))});
  // The notice carries just its display text; the optional notice reference is left out.
  const QString notice = encodeSequenceOf(
      {encodeObjectIdentifier(kSpqUserNotice),
       encodeSequence(encodeUTF8String(QString::fromStdString(profile.policyDescription)))});
  return encodeSequenceOf({encodeObjectIdentifier(profile.policyOID), hash, encodeSequenceOf({uri, notice})});
}
