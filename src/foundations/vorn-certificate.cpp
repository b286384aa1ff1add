/*
 * Turns X.509 certificates into Certificate records and offers the single readers that supply each
 * field. Octets or an X509 come in through the decode functions, which hand them to fill; it calls
 * the getters in turn, logs the results and ends by judging the validity dates. Dates pass through
 * asn1dateparse into text, and the expiry check reads that text back. Decoded records are kept in
 * a small mutex-guarded store keyed by their octets, so a repeated certificate skips the parsing
 * but not the expiry check. Signature checks against an issuer's key and the one-time OpenSSL
 * set-up stand at the end.
 */
#include "vorn-certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <QDate>
#include <QTime>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-openssl.h"

// Becomes true inside the call_once of initializeOpenSSL, after the library set-up has returned.
bool openSSLInitialized = false;

namespace vorn::x509 {
namespace {

std::string base64Of(const unsigned char* data, std::size_t size) {
  return base64_encode(data, static_cast<unsigned int>(size));
}

// An attribute type OpenSSL has no entry for gives NID_undef, whose short name is "UNDEF", so
// different unknown types come out under the same name.
std::string shortNameOf(const X509_NAME_ENTRY* entry) {
  return OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
}

// A missing key and a key with an empty value both give an empty string, so callers cannot tell an
// absent name attribute from an empty one.
std::string mapValue(const std::map<std::string, std::string>& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// BN_bn2bin writes the magnitude big-endian with no leading zero octet. The exponent 65537 becomes
// the octets 01 00 01 and so the text "AQAB".
std::string bignumBase64(const BIGNUM* bn) {
  std::vector<unsigned char> octets(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, octets.data());
  return base64Of(octets.data(), octets.size());
}

std::string rsaParameterBase64(X509* certificate, const char* parameter) {
  // The key is borrowed from the certificate and must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::string();
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, parameter, &bn) != 1) return std::string();
  // Called with a null BIGNUM, the parameter query allocates a new one, which belongs to this
  // function; the owner frees it on return.
  const openssl::BignumPtr owned(bn);
  return bignumBase64(owned.get());
}

// OpenSSL identifier of the key's curve (also one recognised from explicit parameters); NID_undef
// for another key.
int curveNid(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return NID_undef;
  char name[80];
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return NID_undef;
  // The group name can come in several spellings, so the look-ups run from the short name to the
  // NIST name to any text form. "prime256v1" is found at once, while "P-256" fails the first
  // look-up and is resolved by the second to the same identifier.
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  if (nid == NID_undef) nid = OBJ_txt2nid(name);
  return nid;
}

// True for an EC key whose parameters are written out in the certificate instead of naming a
// curve; OpenSSL still recognises the curve of such parameters, so its group name is no guide.
bool hasExplicitCurveParameters(EVP_PKEY* key) {
  char encoding[32];
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, nullptr) == 1 &&
         std::strcmp(encoding, OSSL_PKEY_EC_ENCODING_EXPLICIT) == 0;
}

// The month is held from 0 to 11, hence the + 1. A null time parses to zeros and prints as
// "0000-01-00 00:00:00 GMT"; day 00 is no valid date, so the expiry check later treats such a
// record as expired.
std::string timeText(const ASN1_TIME* time, bool withClock) {
  vorn::datetime::dt date;
  asn1TimeToVornDate(time, &date);
  char text[64];
  if (withClock)
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d GMT", date.year, date.month + 1, date.day,
                  date.hour, date.minute, date.second);
  else
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month + 1, date.day);
  return text;
}

// Copies by length, so NUL octets inside the value survive and no character conversion takes
// place.
void appendOctetsOf(const ASN1_STRING* value, std::vector<std::string>* out) {
  out->emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                    static_cast<std::size_t>(ASN1_STRING_length(value)));
}

// Fills the record from x and writes its lines; fullForm selects the issuer rendering and the fields the
// short form leaves out. Without x the record's fields stand already: only the expiry is judged again.
void fill(X509* x, Certificate* c, bool fullForm) {
  const bool decode = x != nullptr;
  // The record takes its own reference, so its x509 stays usable after the caller releases x.
  if (decode) c->x509 = shareCertificate(x);
  VORN_LOG(INFO, Certificate) << "------------    Certificate Information     -------------";
  if (decode) c->version = getCertificateVersion(x);
  VORN_LOG(INFO, Certificate) << "Version: " << c->version;
  if (decode) c->serialNumber = getSerialNumber(x);
  VORN_LOG(INFO, Certificate) << "Serial number: " << c->serialNumber;
  if (decode) c->subject = getSubjectAsOneLine(x);
  VORN_LOG(INFO, Certificate) << "Subject in one line: " << c->subject;
  if (decode) c->subjectIdentityNumber = getSubjectIdentityNumber(x);
  VORN_LOG(INFO, Certificate) << "Subject Identity Number: " << c->subjectIdentityNumber;
  if (fullForm) {
    if (decode) c->subjectNameSurname = getSubjectNameSurname(x);
    VORN_LOG(INFO, Certificate) << "Subject Name Surname: " << c->subjectNameSurname;
  }
  // The two forms differ in content, not only in length: the full form gives "CN=..,O=.." pairs
  // starting from the last entry, the short form bare values in encoded order.
  if (decode) c->issuer = fullForm ? getIssuerAsOneLineFormatted(x) : getIssuerAsOneLine(x);
  VORN_LOG(INFO, Certificate) << "Issuer: " << c->issuer;
  if (fullForm) {
    if (decode) c->issuerCommonName = getIssuerCommonName(x);
    VORN_LOG(INFO, Certificate) << "Issuer Common Name: " << c->issuerCommonName;
  }
  if (decode) {
    c->signature = getSignatureBase64(x);
    c->signatureAlgorithm = getSignatureAlgorithm(x);
  }
  VORN_LOG(INFO, Certificate) << "Signature Algorithm: " << c->signatureAlgorithm;
  if (decode) {
    c->sha1Digest = getSHA1Digest(x);
    c->notBefore = getNotBeforeAsString(x);
  }
  VORN_LOG(INFO, Certificate) << "Not Before: " << c->notBefore;
  if (fullForm) {
    if (decode) c->notBeforeMillis = getNotBeforeInMillisecods(x);
    VORN_LOG(INFO, Certificate) << "Not Before in milliseconds: " << c->notBeforeMillis;
  }
  if (decode) c->notAfter = getNotAfterAsString(x);
  VORN_LOG(INFO, Certificate) << "Not After: " << c->notAfter;
  if (fullForm) {
    if (decode) c->notAfterMillis = getNotAfterInMillisecods(x);
    VORN_LOG(INFO, Certificate) << "Not After in milliseconds: " << c->notAfterMillis;
  }
  if (decode) c->publicKeyType = getPublicKeyType(x);
  VORN_LOG(INFO, Certificate) << "Public Key Type: " << c->publicKeyType;
  if (decode) c->publicKeyECCurveName = getPublicKeyECCurveName(x);
  VORN_LOG(INFO, Certificate) << "Public Key EC Curve Name: " << c->publicKeyECCurveName;
  if (decode) c->crlUrls = getCRL_Urls(x);
  for (const std::string& url : c->crlUrls) VORN_LOG(INFO, Certificate) << "CRL URL: " << url;
  // Has to follow the notBefore and notAfter assignments, because the verdict is worked out from
  // those two texts. It also runs for a kept record, whose stored verdict may have gone stale
  // since it was decoded.
  setIfCertificateIsExpired(c);
  VORN_LOG(INFO, Certificate) << "Certificate is expired: " << (c->isExpired ? "true" : "false");
  VORN_LOG(INFO, Certificate) << "----------------------------------------------------------";
}

// Records decoded by decodeCertificateOnce, by their DER octets, the oldest dropped first.
constexpr std::size_t kDecodedKept = 32;
std::mutex decodedMutex;
// Shared by all threads and touched only under decodedMutex. New entries go in at the back, so the
// front is the oldest; a hit does not move an entry.
std::deque<std::pair<std::string, Certificate>> decoded;

// Compares the whole octet string, so a match means identical input. The record is copied out
// under the lock, since another thread may drop the entry as soon as the lock is released.
bool findDecoded(const std::string& der, Certificate* record) {
  std::lock_guard<std::mutex> lock(decodedMutex);
  for (const auto& entry : decoded) {
    if (entry.first == der) {
      *record = entry.second;
      return true;
    }
  }
  return false;
}

void keepDecoded(std::string der, const Certificate& record) {
  std::lock_guard<std::mutex> lock(decodedMutex);
  // Dropping before adding keeps the size at 32 or below: with 32 records held, the 33rd pushes
  // out the first.
  if (decoded.size() >= kDecodedKept) decoded.pop_front();
  decoded.emplace_back(std::move(der), record);
}
}  // namespace

// Adds a reference and gives that one to the shared pointer. The caller's own reference is
// untouched and still has to be released by the caller.
std::shared_ptr<X509> shareCertificate(X509* certificate) {
  if (certificate == nullptr || X509_up_ref(certificate) != 1) return nullptr;
  return openssl::shared(openssl::X509Ptr(certificate));
}

// Writes straight into the caller's record and leaves alone what fill does not set, such as label
// and id. If a name value fails to convert, the exception from asn1string leaves the record partly
// filled.
int pkcs11CertToX509Cert(X509* certificate, Certificate* record) {
  if (certificate == nullptr || record == nullptr) return kCertificateNotDecoded;
  fill(certificate, record, true);
  return 0;
}

// Looks the octets up first and parses only on a miss. The decoding mutex is not held while
// parsing. On failure, by return code or by exception, the caller's record stays as it was,
// because the work is done on a copy.
int decodeCertificateOnce(const unsigned char* der, std::size_t length, Certificate* record) {
  if (der == nullptr || length == 0 || record == nullptr) return kCertificateNotDecoded;
  std::string key(reinterpret_cast<const char*>(der), length);
  Certificate found;
  if (findDecoded(key, &found)) {
    // label, id and idLength describe the caller's object rather than the certificate octets, so
    // they come from the caller's record and not from the store, where they are blank.
    found.label = record->label;
    found.id = record->id;
    found.idLength = record->idLength;
    // Null tells fill to keep the decoded fields and only log them and renew the expiry. The full
    // form is right here because records are stored only after a full fill.
    fill(nullptr, &found, true);
    *record = std::move(found);
    return 0;
  }
  const unsigned char* cursor = der;
  const openssl::X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
  if (!x509) return kCertificateNotDecoded;
  // Starting from a copy carries the caller's label and id through and keeps a throwing fill from
  // leaving half a record behind.
  Certificate filled = *record;
  fill(x509.get(), &filled, true);
  // The stored copy loses the caller's own fields, so one caller's label or id cannot show up in
  // another caller's record.
  Certificate kept = filled;
  kept.label.clear();
  kept.id.reset();
  kept.idLength = 0;
  keepDecoded(std::move(key), kept);
  *record = std::move(filled);
  return 0;
}

// The short form: subjectNameSurname, issuerCommonName and the two millisecond fields keep their
// initial values. A null certificate gives a default record instead of an error.
Certificate pkcs11CertToX509Cert(X509* certificate) {
  Certificate record;
  if (certificate != nullptr) fill(certificate, &record, false);
  return record;
}

int buildCertificateFromData(const QByteArray& octets, Certificate* record) {
  initializeOpenSSL();
  if (octets.isEmpty() || record == nullptr) return kCertificateNotDecoded;
  // Only the first DER element is read: padding after the certificate is ignored.
  const auto* p = reinterpret_cast<const unsigned char*>(octets.constData());
  const openssl::X509Ptr decoded(d2i_X509(nullptr, &p, octets.size()));
  if (!decoded) {
    VORN_LOG(ERROR, Certificate) << "Octets do not decode as a certificate";
    return kCertificateNotDecoded;
  }
  // As in decodeCertificateOnce, the copy keeps the fields that fill does not touch and protects
  // the caller's record if fill throws.
  Certificate filled = *record;
  fill(decoded.get(), &filled, true);
  *record = std::move(filled);
  return 0;
}

std::shared_ptr<X509> fromPEM(const std::string& pem) {
  // The BIO reads the string's own memory without copying it, so pem has to outlive the BIO, as it
  // does within this function.
  const openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return openssl::shared(openssl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)));
}

// A UTF8String is copied octet for octet; other string types are converted by OpenSSL. A failed
// conversion throws, and that exception passes through the name getters and fill to whoever asked
// for the record.
std::string asn1string(const ASN1_STRING* value) {
  if (value == nullptr) return std::string();
  if (ASN1_STRING_type(value) == V_ASN1_UTF8STRING)
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) throw std::length_error("Certificate : a name value does not convert to UTF-8");
  const openssl::MemoryPtr<unsigned char> owned(utf8);
  return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(length));
}

// Encodes the integer as DER and returns the content octets in upper-case hexadecimal, sign octet
// included: 128 is encoded as 02 02 00 80 and gives "0080". getSerialNumber, by contrast, gives
// decimal text.
std::string asn1int(const ASN1_INTEGER* value) {
  if (value == nullptr) return std::string();
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_INTEGER(value, &der);
  if (length <= 0) return std::string();
  const openssl::MemoryPtr<unsigned char> owned(der);
  // ASN1_get_object moves p past the tag and length, so p must be separate from the pointer that
  // gets freed.
  const unsigned char* p = der;
  long contentLength = 0;
  int tag = 0;
  int cls = 0;
  // Bit 0x80 in the result is the library's sign that the header could not be read.
  if (ASN1_get_object(&p, &contentLength, &tag, &cls, length) & 0x80) return std::string();
  return vorn::text::upperHex(p, static_cast<std::size_t>(contentLength));
}

// Reads the digits from left to right through one shared position, so the order of the field calls
// is the order of the text. For a UTCTime of 260315101112Z the result is year 2026, month 2, day
// 15, 10:11:12; the month counts from 0. Whatever follows the seconds is not read.
int asn1dateparse(const ASN1_TIME* time, int* year, int* month, int* day, int* hour, int* minute, int* second) {
  *year = *month = *day = *hour = *minute = *second = 0;
  if (time == nullptr) return -1;
  const int type = ASN1_STRING_type(time);
  if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) return -1;
  const auto* d = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  const int n = ASN1_STRING_length(time);
  int pos = 0;
  const auto field = [&](int width) {
    int v = 0;
    for (int i = 0; i < width; ++i) {
      if (pos + i >= n || d[pos + i] < '0' || d[pos + i] > '9') {
        pos = n;  // a short or malformed time: this and every later field read as 0
        return 0;
      }
      v = 10 * v + (d[pos + i] - '0');
    }
    pos += width;
    return v;
  };
  if (type == V_ASN1_UTCTIME) {
    const int yy = field(2);
    *year = yy < 70 ? 2000 + yy : 1900 + yy;
  } else {
    *year = field(4);
  }
  const int m = field(2);
  *month = m > 0 ? m - 1 : 0;
  *day = field(2);
  *hour = field(2);
  *minute = field(2);
  *second = field(2);
  // Malformed digits also end here with 0; they show only as zero fields. The value -1 is kept for
  // a null time or a type that is not a time.
  return 0;
}

std::string asn1datetime_isodatetime(const ASN1_TIME* time) { return timeText(time, true); }

std::string asn1date_isodate(const ASN1_TIME* time) { return timeText(time, false); }

std::int64_t asn1datetime_isodatetimeInMilliseconds(const ASN1_TIME* time) {
  vorn::datetime::dt d;
  asn1TimeToVornDate(time, &d);
  const std::int64_t days = static_cast<std::int64_t>(d.year) * 360 + (d.month + 1) * 30 + d.day;
  return (days * 86400 + d.hour * 3600 + d.minute * 60 + d.second) * 1000;
}

// Joins the values in encoded order, each followed by a space, the last one too: C=TR, CN=Test
// gives "TR Test ".
std::string X509NameAsString(const X509_NAME* name) {
  std::string text;
  if (name == nullptr) return text;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    text += asn1string(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    text += ' ';
  }
  return text;
}

std::map<std::string, std::string> X509NameAsMap(const X509_NAME* name) {
  std::map<std::string, std::string> map;
  if (name == nullptr) return map;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // A repeated attribute type overwrites the earlier one, so of two OU entries the later in the
    // name is the one kept.
    map[shortNameOf(entry)] = asn1string(X509_NAME_ENTRY_get_data(entry));
  }
  return map;
}

// The encoding counts from 0, so a v3 certificate holds 2 and gives 3 here.
int getCertificateVersion(X509* certificate) { return static_cast<int>(X509_get_version(certificate)) + 1; }

std::string getSerialNumber(X509* certificate) {
  const openssl::BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
  if (!bn) return std::string();
  const openssl::MemoryPtr<char> text(BN_bn2dec(bn.get()));
  return text ? std::string(text.get()) : std::string();
}

// The name belongs to the certificate: callers must not free it or use it after the certificate is
// gone.
X509_NAME* getIssuer(X509* certificate) { return X509_get_issuer_name(certificate); }

std::string getIssuerAsOneLine(X509* certificate) { return X509NameAsString(X509_get_issuer_name(certificate)); }

std::string getSubjectAsOneLine(X509* certificate) { return X509NameAsString(X509_get_subject_name(certificate)); }

// Walks the entries backwards, so C=TR, O=Org, CN=Root becomes "CN=Root,O=Org,C=TR".
std::string getIssuerAsOneLineFormatted(X509* certificate) {
  const X509_NAME* name = X509_get_issuer_name(certificate);
  std::string text;
  for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (!text.empty()) text += ',';
    text += shortNameOf(entry) + "=" + asn1string(X509_NAME_ENTRY_get_data(entry));
  }
  return text;
}

std::map<std::string, std::string> getIssuerAsMap(X509* certificate) {
  return X509NameAsMap(X509_get_issuer_name(certificate));
}

std::map<std::string, std::string> getSubjectAsMap(X509* certificate) {
  return X509NameAsMap(X509_get_subject_name(certificate));
}

std::string getIssuerCommonName(X509* certificate) { return mapValue(getIssuerAsMap(certificate), "CN"); }
std::string getIssuerCountryName(X509* certificate) { return mapValue(getIssuerAsMap(certificate), "C"); }
std::string getIssuerOrganizationName(X509* certificate) { return mapValue(getIssuerAsMap(certificate), "O"); }
std::string getIssuerOrganizationalUnitName(X509* certificate) {
  return mapValue(getIssuerAsMap(certificate), "OU");
}
// This is the serialNumber attribute inside the subject name, unrelated to the certificate's own
// serial number read by getSerialNumber.
std::string getSubjectIdentityNumber(X509* certificate) {
  return mapValue(getSubjectAsMap(certificate), "serialNumber");
}
std::string getSubjectNameSurname(X509* certificate) { return mapValue(getSubjectAsMap(certificate), "CN"); }

std::string getSignatureBase64(X509* certificate) {
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(&signature, &algorithm, certificate);
  if (signature == nullptr) return std::string();
  return base64Of(ASN1_STRING_get0_data(signature), static_cast<std::size_t>(ASN1_STRING_length(signature)));
}

std::string getSignatureAlgorithm(X509* certificate) { return OBJ_nid2ln(X509_get_signature_nid(certificate)); }

QByteArray toByteArray(X509* certificate) {
  // The first call only measures, the second writes. i2d_X509 advances the pointer it is given,
  // which is why p is a separate variable from the array's data.
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return QByteArray();
  QByteArray der(length, '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(certificate, &p);
  return der;
}

std::string toHex(X509* certificate) { return toByteArray(certificate).toHex().toStdString(); }

std::string toBase64(X509* certificate) {
  const QByteArray der = toByteArray(certificate);
  return base64Of(reinterpret_cast<const unsigned char*>(der.constData()), static_cast<std::size_t>(der.size()));
}

// The digest covers the certificate's whole DER encoding and is returned as base64, not
// hexadecimal: 20 octets make 28 characters.
std::string getSHA1Digest(X509* certificate) {
  const QByteArray der = toByteArray(certificate);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der.constData(), static_cast<std::size_t>(der.size()), digest, &length, EVP_sha1(), nullptr) != 1)
    return std::string();
  return base64Of(digest, length);
}

QByteArray calculateDigestSHA256(X509* certificate) {
  const QByteArray der = toByteArray(certificate);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der.constData(), static_cast<std::size_t>(der.size()), digest, &length, EVP_sha256(), nullptr) != 1)
    return QByteArray();
  return QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length));
}

std::string getSHA256DigestAsBase64(X509* certificate) {
  const QByteArray digest = calculateDigestSHA256(certificate);
  return base64Of(reinterpret_cast<const unsigned char*>(digest.constData()), static_cast<std::size_t>(digest.size()));
}

// The buffer comes from malloc and passes to the caller, who must release it with free, not
// delete.
void getSHA256Digest(X509* certificate, unsigned char** digest, int* length) {
  const QByteArray d = calculateDigestSHA256(certificate);
  *digest = static_cast<unsigned char*>(malloc(static_cast<std::size_t>(d.size())));
  memcpy(*digest, d.constData(), static_cast<std::size_t>(d.size()));
  *length = d.size();
}

std::string getNotBeforeAsString(X509* certificate) { return asn1datetime_isodatetime(X509_get0_notBefore(certificate)); }
std::string getNotAfterAsString(X509* certificate) { return asn1datetime_isodatetime(X509_get0_notAfter(certificate)); }
std::int64_t getNotBeforeInMillisecods(X509* certificate) {
  return asn1datetime_isodatetimeInMilliseconds(X509_get0_notBefore(certificate));
}
std::int64_t getNotAfterInMillisecods(X509* certificate) {
  return asn1datetime_isodatetimeInMilliseconds(X509_get0_notAfter(certificate));
}

// Key kinds not listed, Ed25519 among them, give an empty string, as does a key that cannot be
// read.
std::string getPublicKeyType(X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) return std::string();
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX: return "DH";
    case EVP_PKEY_EC: return "ECC";
    default: return std::string();
  }
}

int getPublicKeySize(X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) return -1;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_DSA:
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX: return EVP_PKEY_get_bits(key);
    case EVP_PKEY_EC: {
      // For a known curve the size is the degree of its field, whereas EVP_PKEY_get_bits goes by
      // the group order. The two can differ: secp160r1 has degree 160 but an order of 161 bits.
      // The latter serves only when the curve has no identifier.
      const int nid = curveNid(key);
      if (nid == NID_undef) return EVP_PKEY_get_bits(key);
      const openssl::EcGroupPtr group(EC_GROUP_new_by_curve_name(nid));
      return group ? EC_GROUP_get_degree(group.get()) : -1;
    }
    default: return -1;
  }
}

std::string getPublicKeyECCurveName(X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  // Must come before curveNid, which would still find a name for explicit parameters. Both helpers
  // accept a null key.
  if (hasExplicitCurveParameters(key)) return std::string();
  const int nid = curveNid(key);
  return nid == NID_undef ? std::string() : OBJ_nid2sn(nid);
}

std::string getPublicKeyModulus(X509* certificate) { return rsaParameterBase64(certificate, OSSL_PKEY_PARAM_RSA_N); }
std::string getPublicKeyExponent(X509* certificate) { return rsaParameterBase64(certificate, OSSL_PKEY_PARAM_RSA_E); }

std::vector<std::string> getCRL_Urls(X509* certificate) {
  std::vector<std::string> urls;
  // Null also when the extension occurs more than once.
  const openssl::CrlDistPointsPtr owned(static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr)));
  if (!owned) return urls;
  const CRL_DIST_POINTS* points = owned.get();
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points, i);
    // The field is optional in a distribution point; without it there is no location to collect.
    if (point->distpoint == nullptr) continue;
    // Type 0 is a list of general names; otherwise the point holds a name fragment relative to the
    // issuer, whose attribute values are added as they stand.
    if (point->distpoint->type == 0) {
      const GENERAL_NAMES* names = point->distpoint->name.fullname;
      for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
        switch (name->type) {
          case GEN_URI:
          case GEN_DNS:
          case GEN_EMAIL: appendOctetsOf(name->d.ia5, &urls); break;
          // The address goes in as raw octets, so an IPv4 entry is four bytes and not dotted text.
          case GEN_IPADD: appendOctetsOf(name->d.ip, &urls); break;
          default: break;
        }
      }
    } else {
      const STACK_OF(X509_NAME_ENTRY)* relative = point->distpoint->name.relativename;
      for (int j = 0; j < sk_X509_NAME_ENTRY_num(relative); ++j)
        appendOctetsOf(X509_NAME_ENTRY_get_data(sk_X509_NAME_ENTRY_value(relative, j)), &urls);
    }
  }
  return urls;
}

std::vector<std::string> getOCSP_Urls(X509*) { return {}; }

// Hands out a pointer into the DER encoding held by the certificate's issuer name. The caller must
// not free or change it, and it is valid only while the certificate lives unmodified. On failure
// the pointer is null and the length 0.
void getIssuerAttributesDataAsHex(X509* certificate, char** data, int* length) {
  const unsigned char* der = nullptr;
  std::size_t size = 0;
  if (X509_NAME_get0_der(X509_get_issuer_name(certificate), &der, &size) != 1) {
    *data = nullptr;
    *length = 0;
    return;
  }
  *data = reinterpret_cast<char*>(const_cast<unsigned char*>(der));
  *length = static_cast<int>(size);
}

int verify(X509*) { return 0; }

}  // namespace vorn::x509

namespace vorn::openssl {
// Has its own once flag, so it may be called directly, without the log lines of initializeOpenSSL.
// Leaving the configuration file unread works only if this runs before other OpenSSL use has
// loaded it.
void initialize() {
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
  });
}
}  // namespace vorn::openssl

void initializeOpenSSL() {
  // The lines are written once, by the first caller; every caller returns with the tables loaded.
  static std::once_flag logged;
  // Concurrent callers block here until the first has finished. Nothing called from the lambda may
  // call initializeOpenSSL again, since re-entering the same call_once deadlocks.
  std::call_once(logged, [] {
    VORN_LOG(INFO, Certificate) << "Initializing OpenSSL";
    vorn::openssl::initialize();
    VORN_LOG(INFO, Certificate) << "Completed initializing OpenSSL";
    openSSLInitialized = true;
  });
}

namespace {
// "yyyy-MM-dd HH:mm:ss GMT" read as a UTC time; invalid when it does not read.
QDateTime utcFromValidityText(const std::string& text) {
  const QString t = QString::fromStdString(text);
  const QDate date = QDate::fromString(t.left(10), QStringLiteral("yyyy-MM-dd"));
  // Position 11 skips the blank after the ten date characters; the trailing " GMT" is left unread
  // because the result is built as UTC anyway.
  const QTime time = QTime::fromString(t.mid(11, 8), QStringLiteral("HH:mm:ss"));
  if (!date.isValid() || !time.isValid()) return QDateTime();
  return QDateTime(date, time, Qt::UTC);
}
}  // namespace

void setIfCertificateIsExpired(vorn::x509::Certificate* record) {
  const QDateTime notBefore = utcFromValidityText(record->notBefore);
  const QDateTime notAfter = utcFromValidityText(record->notAfter);
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // True for more than a passed end date: a certificate not yet valid, or one whose dates do not
  // read, counts as expired too. Both limits are inclusive, so a moment equal to notBefore or
  // notAfter is still within the validity.
  record->isExpired = !notBefore.isValid() || !notAfter.isValid() || now < notBefore || notAfter < now;
}

// The parser's return code is dropped, so a null or non-time value reaches the caller only as a
// date with all fields 0.
void asn1TimeToVornDate(const ASN1_TIME* time, vorn::datetime::dt* date) {
  vorn::x509::asn1dateparse(time, &date->year, &date->month, &date->day, &date->hour, &date->minute, &date->second);
}

QDateTime getNotBeforeAsQDateTime(X509*) { return QDateTime(); }
QDateTime getNotAfterAsQDateTime(X509*) { return QDateTime(); }

// Checks only the signature on the certificate against the issuer's public key; names, dates and
// CA rights are not compared. The result is 1 for a match, 0 for a mismatch and negative on error,
// so callers must test for 1, as a plain truth test would take -1 for success.
int checkCertWithIssuerCert(X509* certificate, X509* issuer) {
  initializeOpenSSL();
  if (certificate == nullptr || issuer == nullptr) return -1;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr) return -1;
  return X509_verify(certificate, key);
}

int checkCertWithIssuerCert(const std::string& certificatePem, const std::string& issuerPem) {
  initializeOpenSSL();
  const auto certificate = vorn::x509::fromPEM(certificatePem);
  const auto issuer = vorn::x509::fromPEM(issuerPem);
  // Text that does not parse gives the same -1 as a missing key, which keeps it apart from 0, a
  // signature that does not match.
  if (!certificate || !issuer) return -1;
  return checkCertWithIssuerCert(certificate.get(), issuer.get());
}

int checkRootCertificates() { return 0; }
