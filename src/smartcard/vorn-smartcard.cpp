/*
 * Answers questions about supported smart cards from one XML document held in memory: which driver
 * file serves a library on a platform, which library and card type belong to an ATR, and which
 * drivers exist on this machine. A configure overload fills that document and must run before the
 * lookups, which otherwise find nothing. The single-answer lookups write to their out parameter
 * only when exactly one node matches, so callers need to preset it to a value they can recognise.
 * Misses go to the log, not to a return value.
 */
#include "vorn-smartcard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "vorn-commons.h"
#include "vorn-log.h"

namespace vorn::smartcard {

// Shared by every lookup here. Node sets returned by the helpers point into this tree, so loading
// a new configuration while one is in use would leave them dangling.
pugi::xml_document configXMLDoc;

namespace {

// A null name streamed into a log line would silence every later line of the logger.
const char* nameOrEmpty(const char* name) { return name != nullptr ? name : ""; }

// The names are bound as XPath variables, so quotes in them cannot break the query. Only below is
// pasted in as text and must be a fixed path such as "/downloadLink", or empty for the driver
// itself. The query is evaluated before returning, so vars can be local.
pugi::xpath_node_set selectDrivers(int platformCode, const char* library, const char* below) {
  pugi::xpath_variable_set vars;
  vars.set("library", library);
  vars.set("operatingSystem", operatingSystemName(platformCode).c_str());
  const std::string query =
      std::string("/smartcard-config//library[@name = $library]/driver[@operatingSystem = $operatingSystem]") +
      below;
  return configXMLDoc.select_nodes(pugi::xpath_query(query.c_str(), &vars));
}

// Picks the card-type element, not its atr child, so a card type listing several ATRs is found by
// each of them. The comparison is exact: letter case and spacing must match the configuration.
pugi::xpath_node_set selectCardTypesOfATR(const std::string& atr) {
  pugi::xpath_variable_set vars;
  vars.set("atr", atr.c_str());
  return configXMLDoc.select_nodes(pugi::xpath_query("/smartcard-config//card-type[atr/@value = $atr]", &vars));
}

// The driver's path with "{app}" replaced by the executable's folder, made absolute.
QString resolveDriverPath(const pugi::xml_node& driver, const QString& appPath) {
  // With the executable in /opt/app, "{app}/lib/x.so" becomes /opt/app/lib/x.so. A relative path
  // without the placeholder is resolved against the current working directory.
  QString path = QString::fromUtf8(driver.attribute("path").value());
  path.replace(QStringLiteral("{app}"), appPath);
  return QFileInfo(path).absoluteFilePath();
}

// Text of a driver's child element for the digest and download-link queries (platform codes 1 to 4).
void findDriverChildText(int platformCode, const char* libraryName, const char* child, const char* what,
                         const char* missing, std::string* out) {
  const char* library = nameOrEmpty(libraryName);
  if (platformCode < 1 || platformCode > 4) {
    VORN_LOG(ERROR, SmartCard) << missing << library;
    return;
  }
  const auto found = selectDrivers(platformCode, library, (std::string("/") + child).c_str());
  if (found.empty()) {
    VORN_LOG(ERROR, SmartCard) << missing << library;
    return;
  }
  // Several matches count as ambiguous: out keeps its value rather than receiving an arbitrary
  // first one.
  if (found.size() > 1) return;
  *out = found.first().node().text().get();
  VORN_LOG(INFO, SmartCard) << what << library << " is: " << *out;
}

}  // namespace

// Returns 0 on success and 1 if parsing fails. Either overload replaces the earlier document
// instead of adding to it.
int configure(const char* text) {
  VORN_LOG(INFO, SmartCard) << "----- Configuring supported smart cards ----";
  return configXMLDoc.load_string(text ? text : "") ? 0 : 1;
}

int configure(const wchar_t* path) {
  VORN_LOG(INFO, SmartCard) << "----- Configuring supported smart cards ----";
  const QString file = QString::fromWCharArray(path);
  if (!configXMLDoc.load_file(QFile::encodeName(file).constData())) return 1;
  const auto atrs = configXMLDoc.select_nodes("/smartcard-config/card-types/card-type/atr");
  VORN_LOG(INFO, SmartCard) << "Supported Smart Cards: " << std::dec << atrs.size();
  for (const auto& atr : atrs) VORN_LOG(INFO, SmartCard) << "ATR: " << atr.node().attribute("value").value();
  return 0;
}

// The names must equal the operatingSystem attributes in the configuration. Codes 3 and 4 share
// one entry; code 6 has a name for driver paths, though the digest and download-link queries stop
// at 4.
std::string operatingSystemName(int platformCode) {
  switch (platformCode) {
    case 1: return "Windows_x86";
    case 2: return "Windows_x64";
    case 3:
    case 4: return "MacOSX_64";
    case 6: return "Linux_x64";
    default: return "";
  }
}

void findDriverPathOfLibrary(int platformCode, const char* libraryName, QString* out) {
  const char* library = nameOrEmpty(libraryName);
  const auto found = selectDrivers(platformCode, library, "");
  if (found.empty()) {
    VORN_LOG(ERROR, SmartCard) << "No driver path is defined for " << library;
    return;
  }
  if (found.size() > 1) return;
  const QString appPath = QCoreApplication::applicationDirPath();
  VORN_LOG(INFO, SmartCard) << "Application Path: " << appPath.toStdString();
  // The path is appended, not assigned, so out should be empty on entry or its old text will stand
  // in front of the path.
  out->append(resolveDriverPath(found.first().node(), appPath));
  VORN_LOG(INFO, SmartCard) << "Driver path of library " << library << " is: " << out->toStdString();
}

// If the one matching card type has no lib child, pugixml yields a null node whose attribute reads
// as empty text, so library is then overwritten with an empty string.
void findDriverForATR(const std::string& atr, std::string* library) {
  const auto found = selectCardTypesOfATR(atr);
  if (found.empty()) {
    VORN_LOG(ERROR, SmartCard) << "No library is defined for the ATR " << atr;
    return;
  }
  if (found.size() > 1) return;
  *library = found.first().node().child("lib").attribute("name").value();
  VORN_LOG(INFO, SmartCard) << "Library for ATR " << atr << " is: " << *library;
}

void findCardTypeForATR(const std::string& atr, std::string* cardType) {
  const auto found = selectCardTypesOfATR(atr);
  if (found.empty()) {
    VORN_LOG(ERROR, SmartCard) << "No card type is defined for the ATR " << atr;
    return;
  }
  // Unlike the library lookup, an ambiguous ATR is logged here; cardType stays unchanged in both
  // error cases.
  if (found.size() > 1) {
    VORN_LOG(ERROR, SmartCard) << "Multiple card type definitions for the  ATR " << atr;
    return;
  }
  *cardType = found.first().node().attribute("name").value();
  VORN_LOG(INFO, SmartCard) << "Cardtype for ATR " << atr << " is: " << *cardType;
}

// Adds to the list without clearing it, so a second call with the same list repeats the entries.
// Installed means just that the resolved path exists; the driver is not loaded.
void listInstalledSmartCardDrivers(std::vector<SmartCard>* list) {
  pugi::xpath_variable_set vars;
  vars.set("operatingSystem", operatingSystemName(getOperatingSystem()).c_str());
  const auto drivers = configXMLDoc.select_nodes(
      pugi::xpath_query("/smartcard-config//library/driver[@operatingSystem = $operatingSystem]", &vars));
  const QString appPath = QCoreApplication::applicationDirPath();
  VORN_LOG(INFO, SmartCard) << "Application Path: " << appPath.toStdString();
  VORN_LOG(INFO, SmartCard) << "------> Number of drivers being checked: " << std::dec << drivers.size();
  for (const auto& found : drivers) {
    // The query selects driver elements, so the library name has to be read from the parent.
    const std::string library = found.node().parent().attribute("name").value();
    const QString path = resolveDriverPath(found.node(), appPath);
    VORN_LOG(INFO, SmartCard) << "Checking driver " << library << " at path " << path.toStdString();
    if (!QFileInfo::exists(path)) {
      VORN_LOG(INFO, SmartCard) << "Driver " << library << " is not installed";
      continue;
    }
    VORN_LOG(INFO, SmartCard) << "Driver " << library << " is installed";
    SmartCard card;
    card.library = library;
    card.driverPath = path.toStdString();
    card.driverPathW = path.toStdWString();
    list->push_back(card);
  }
}

// The digest is the configured text, not one computed from the driver file.
void findDriverDigestSHA256OfLibrary(int platformCode, const char* library, std::string* out) {
  findDriverChildText(platformCode, library, "digestSHA256", "digest of library ", "No digest is defined for ",
                      out);
}

void findDownloadLinkOfLibrary(int platformCode, const char* library, std::string* out) {
  findDriverChildText(platformCode, library, "downloadLink", "download link of library ",
                      "No download link is defined for ", out);
}

}  // namespace vorn::smartcard
