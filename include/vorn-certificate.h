#pragma once
// The certificate model: one X.509 certificate as the service reports it and signs with it.
#include <openssl/x509.h>

#include <QByteArray>
#include <QDateTime>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorn::x509 {

struct Certificate {
  std::string label;                  // token object's label (PKCS#11 only)
  std::shared_ptr<unsigned char> id;  // token object's identifier octets, shared by copies
  std::uint64_t idLength = 0;
  int version = 0;
  std::string serialNumber;  // decimal, "-" in front when negative
  std::string issuer;
  std::string issuerCommonName;
  std::string subject;
  std::string subjectIdentityNumber;
  std::string subjectNameSurname;
  std::string signature;           // base64
  std::string signatureAlgorithm;  // OpenSSL long name
  std::string sha1Digest;          // base64
  std::string notBefore;           // "%04d-%02d-%02d %02d:%02d:%02d GMT"
  std::int64_t notBeforeMillis = 0;
  std::string notAfter;
  std::int64_t notAfterMillis = 0;
  std::string publicKeyType;  // "RSA", "DSA", "DH", "ECC" or empty
  std::string publicKeyECCurveName;
  std::vector<std::string> crlUrls;
  bool isExpired = true;
  std::shared_ptr<X509> x509;  // one owner shared by every copy of the record
};

// Fills every field but label and id from the certificate; the record takes a reference of its own.
// A name value OpenSSL cannot convert to UTF-8 throws std::length_error (the record is then
// incomplete and must not be used).
int pkcs11CertToX509Cert(X509* certificate, Certificate* record);
// The same record from the first DER element of der (trailing octets ignored), each distinct octet string
// decoded once: a later call with the same octets copies the fields decoded then, judges the expiry again
// and writes the same lines. label, id and idLength stay the record's own. kCertificateNotDecoded when the
// octets do not decode (nothing written, the record unchanged); std::length_error as above (nothing kept).
int decodeCertificateOnce(const unsigned char* der, std::size_t length, Certificate* record);
// 0 when the DER octets decode as a certificate (trailing padding ignored) and fill the record;
// non-zero otherwise, the record left unchanged.
int buildCertificateFromData(const QByteArray& octets, Certificate* record);

// Non-zero result of buildCertificateFromData for octets that are not a certificate.
constexpr int kCertificateNotDecoded = -1;

// A record filled like the two-argument form, except that issuer is rendered like subject and
// issuerCommonName, subjectNameSurname and the ordering counts stay empty.
Certificate pkcs11CertToX509Cert(X509* certificate);
// Certificate decoded from PEM text; null when it does not decode.
std::shared_ptr<X509> fromPEM(const std::string& pem);
// A record shares the object; wraps one reference of the caller's (taken with X509_up_ref).
std::shared_ptr<X509> shareCertificate(X509* certificate);

// Renderings.
std::string asn1string(const ASN1_STRING* value);  // UTF-8 text; std::length_error if not convertible
std::string asn1int(const ASN1_INTEGER* value);    // content octets, upper-case hex
// Fields of a UTCTime or GeneralizedTime, month 0-based; fields missing from a short or
// malformed time read as 0 (month 0, day 0). Returns 0, or -1 for a time that is not one of them.
int asn1dateparse(const ASN1_TIME* time, int* year, int* month, int* day, int* hour, int* minute, int* second);
std::string asn1datetime_isodatetime(const ASN1_TIME* time);  // "%04d-%02d-%02d %02d:%02d:%02d GMT"
std::string asn1date_isodate(const ASN1_TIME* time);          // "%04d-%02d-%02d"
// ((year*360 + month*30 + day)*86400 + hour*3600 + minute*60 + second)*1000, month 1-based.
std::int64_t asn1datetime_isodatetimeInMilliseconds(const ASN1_TIME* time);
std::string X509NameAsString(const X509_NAME* name);  // every value, each followed by a blank
std::map<std::string, std::string> X509NameAsMap(const X509_NAME* name);  // short name -> last value

// Accessors of a certificate object.
int getCertificateVersion(X509* certificate);
std::string getSerialNumber(X509* certificate);
X509_NAME* getIssuer(X509* certificate);
std::string getIssuerAsOneLine(X509* certificate);
std::string getSubjectAsOneLine(X509* certificate);
std::string getIssuerAsOneLineFormatted(X509* certificate);  // "CN=..,O=..,C=..", last attribute first
std::map<std::string, std::string> getIssuerAsMap(X509* certificate);
std::map<std::string, std::string> getSubjectAsMap(X509* certificate);
std::string getIssuerCommonName(X509* certificate);
std::string getIssuerCountryName(X509* certificate);
std::string getIssuerOrganizationName(X509* certificate);
std::string getIssuerOrganizationalUnitName(X509* certificate);
std::string getSubjectIdentityNumber(X509* certificate);
std::string getSubjectNameSurname(X509* certificate);
std::string getSignatureBase64(X509* certificate);
std::string getSignatureAlgorithm(X509* certificate);
std::string getSHA1Digest(X509* certificate);  // base64
// New heap buffer of the 32 digest octets (release with free) and 32.
void getSHA256Digest(X509* certificate, unsigned char** digest, int* length);
QByteArray calculateDigestSHA256(X509* certificate);
std::string getSHA256DigestAsBase64(X509* certificate);
std::string getNotBeforeAsString(X509* certificate);
std::string getNotAfterAsString(X509* certificate);
std::int64_t getNotBeforeInMillisecods(X509* certificate);
std::int64_t getNotAfterInMillisecods(X509* certificate);
int getPublicKeySize(X509* certificate);  // bits; -1 for another key type or an undecodable key
std::string getPublicKeyType(X509* certificate);
std::string getPublicKeyECCurveName(X509* certificate);
std::string getPublicKeyModulus(X509* certificate);   // base64 of the RSA modulus; empty if not RSA
std::string getPublicKeyExponent(X509* certificate);  // base64 of the RSA exponent; empty if not RSA
std::vector<std::string> getCRL_Urls(X509* certificate);
std::vector<std::string> getOCSP_Urls(X509* certificate);  // always empty
// The DER of the issuer Name as the object holds it (octets, not hex); points into the object.
void getIssuerAttributesDataAsHex(X509* certificate, char** data, int* length);
QByteArray toByteArray(X509* certificate);
std::string toHex(X509* certificate);  // lower case
std::string toBase64(X509* certificate);
int verify(X509* certificate);  // 0

}  // namespace vorn::x509

namespace vorn::datetime {
struct dt {
  int second = 0;
  int minute = 0;
  int hour = 0;
  int day = 0;
  int month = 0;  // 0-based
  int year = 0;   // full year
};
}  // namespace vorn::datetime

extern bool openSSLInitialized;
// Loads OpenSSL's algorithm, cipher and digest tables once per process (without its configuration file).
void initializeOpenSSL();
// isExpired = now (UTC) lies outside [notBefore, notAfter]; also true when either text does not read.
void setIfCertificateIsExpired(vorn::x509::Certificate* record);
void asn1TimeToVornDate(const ASN1_TIME* time, vorn::datetime::dt* date);
QDateTime getNotBeforeAsQDateTime(X509* certificate);  // null
QDateTime getNotAfterAsQDateTime(X509* certificate);   // null
// 1 valid, 0 invalid, negative on error (a text that does not decode counts as an error).
int checkCertWithIssuerCert(const std::string& certificatePem, const std::string& issuerPem);
int checkCertWithIssuerCert(X509* certificate, X509* issuer);
int checkRootCertificates();  // 0
