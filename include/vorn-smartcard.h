#pragma once
// The embedded card configuration: driver libraries per operating system and card types with their ATRs.
#include <QString>
#include <pugixml.hpp>

#include <string>
#include <vector>

namespace vorn::smartcard {

// The library name of AKIS cards: they are driven over PC/SC with APDUs, not through a PKCS#11 driver.
inline constexpr char kAkisLibrary[] = "akisp11";

// A driver found through the card configuration.
struct SmartCard {
  std::string cardType;
  std::string driverPath;    // UTF-8
  std::wstring driverPathW;  // one wchar_t per code point
  std::string library;
};

// The process-wide configuration document; loaded once at start-up, read afterwards.
extern pugi::xml_document configXMLDoc;

// 0 when parsed, 1 when the text is not well-formed XML.
int configure(const char* text);
int configure(const wchar_t* path);

// Operating-system name of a platform code ("" for a code the configuration does not know).
std::string operatingSystemName(int platformCode);

void findDriverPathOfLibrary(int platformCode, const char* library, QString* out);
void findDriverForATR(const std::string& atr, std::string* library);
void findCardTypeForATR(const std::string& atr, std::string* cardType);
void listInstalledSmartCardDrivers(std::vector<SmartCard>* list);
void findDriverDigestSHA256OfLibrary(int platformCode, const char* library, std::string* out);
void findDownloadLinkOfLibrary(int platformCode, const char* library, std::string* out);

}  // namespace vorn::smartcard
