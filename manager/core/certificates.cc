/*
 * Reads and edits the certificate entries of the server's profile file through the platform
 * profile functions. ReadCertificates builds the list the page shows. CheckNewCertificate must
 * pass before AddCertificate writes a section and appends its name to [SSL] `Cert`.
 * DeleteCertificateReference takes the name out of `Cert`, deletes the section and clears
 * `Default` when it named it. SitesUsingCertificate reads the site files under Hosts to find which
 * of them name a certificate section.
 */
#include "manager/core/certificates.h"

#include "manager/core/ini_entry_rules.h"
#include "platform/ini_profile.h"
#include "platform/text_rules.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

namespace kovra::manager {
namespace {

// Buffer size passed to each profile read here, both through ReadValue and in
// SitesUsingCertificate.
constexpr size_t kValueBuffer = 10240;
// Sections the server reads for its own settings, so CheckNewCertificate refuses a certificate of
// one of these names in any letter case.
constexpr std::string_view kReservedSections[] = {"Settings", "Handler", "SSL"};

// A missing key reads as the empty default, which is why callers treat an empty value as absent.
std::string ReadValue(const std::string& path, std::string_view section, std::string_view key) {
  return platform::ReadProfileString(path, section, key, "", kValueBuffer);
}

// The file must not be readable by others before a pass phrase goes into it. A missing file is
// created empty with mode 0600 first.
platform::Status MakeOwnerOnly(const std::string& config_path) {
  // chmod comes first, so an existing file keeps its content and only its mode changes; only
  // ENOENT leads on to creating the file.
  if (chmod(config_path.c_str(), 0600) == 0) return platform::Status();
  if (errno != ENOENT) return platform::Status::FromErrno("chmod " + config_path);
  // O_EXCL makes the create fail rather than open a file that appeared after the chmod; fd closes
  // on return, leaving an empty 0600 file for the profile writer.
  const platform::UniqueFd fd(open(config_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return platform::Status::FromErrno("create " + config_path);
  return platform::Status();
}

// Compares the last four bytes with ".ini" in any letter case, so "Site.INI" counts; names shorter
// than four bytes never match.
bool EndsWithIniIgnoringCase(const std::string& name) {
  return name.size() >= 4 && platform::EqualsIgnoreAsciiCase(std::string_view(name).substr(name.size() - 4), ".ini");
}

}  // namespace

// One pass over the `Cert` pieces. A section lacking File, CA or Secret goes to unusable by name,
// and the rest keep `Cert` order; Key may be empty. With `Cert` naming a and b, where b lacks CA,
// certificates holds a and unusable holds b.
CertificateList ReadCertificates(const std::string& config_path) {
  CertificateList list;
  const std::string names = ReadValue(config_path, kSslSection, "Cert");
  list.default_name = ReadValue(config_path, kSslSection, "Default");
  // Set from the raw text before any piece is checked, so it stays true even when every listed
  // name ends up in unusable.
  list.listed_any = !names.empty();
  for (std::string& name : platform::SplitList(names)) {
    Certificate certificate;
    certificate.file = ReadValue(config_path, name, "File");
    certificate.ca = ReadValue(config_path, name, "CA");
    certificate.secret = ReadValue(config_path, name, "Secret");
    certificate.key = ReadValue(config_path, name, "Key");
    if (certificate.file.empty() || certificate.ca.empty() || certificate.secret.empty()) {
      list.unusable.push_back(std::move(name));
      continue;
    }
    certificate.name = std::move(name);
    list.certificates.push_back(std::move(certificate));
  }
  return list;
}

// An empty `Default` matches no name, not even an empty one.
bool IsDefaultCertificate(const CertificateList& list, std::string_view name) {
  return !list.default_name.empty() && platform::EqualsIgnoreAsciiCase(list.default_name, name);
}

std::string MaskedPassPhrase(std::string_view pass_phrase) { return pass_phrase.empty() ? "" : "******"; }

// The checks run in the enum's declared order and the first failing one is returned. The name's
// own checks come before the file is read.
CertificateRefusal CheckNewCertificate(const std::string& config_path, const Certificate& certificate) {
  const std::string_view name = certificate.name;
  if (name.empty()) return CertificateRefusal::kEmptyName;
  // A comma or "]" cannot stand in a `Cert` piece or a section header, so such a name is refused
  // as unwritable.
  if (HoldsLineBreak(name) || name.find_first_of(",]") != std::string_view::npos) {
    return CertificateRefusal::kUnwritableName;
  }
  // The profile functions ignore blanks around section names, so " SSL" is [SSL].
  const std::string_view section = platform::TrimBlanksAndTabs(name);
  for (std::string_view reserved : kReservedSections) {
    if (platform::EqualsIgnoreAsciiCase(section, reserved)) return CertificateRefusal::kReservedName;
  }
  // Listed names are trimmed the same way, so " web" already in `Cert` blocks "Web".
  for (const std::string& listed : platform::SplitList(ReadValue(config_path, kSslSection, "Cert"))) {
    if (platform::EqualsIgnoreAsciiCase(platform::TrimBlanksAndTabs(listed), section)) {
      return CertificateRefusal::kAlreadyListed;
    }
  }
  // Key is checked too; an empty Key holds no line break and passes.
  if (HoldsLineBreak(certificate.file) || HoldsLineBreak(certificate.ca) || HoldsLineBreak(certificate.secret) ||
      HoldsLineBreak(certificate.key)) {
    return CertificateRefusal::kUnwritablePath;
  }
  return CertificateRefusal::kNone;
}

platform::Status AddCertificate(const std::string& config_path, const Certificate& certificate) {
  // Only a pass phrase makes the file owner-only; without one its mode is left as it is.
  if (!certificate.key.empty()) {
    if (platform::Status owner_only = MakeOwnerOnly(config_path); !owner_only.ok()) return owner_only;
  }
  const std::string& name = certificate.name;
  // The pairs refer to the certificate's own strings, and an empty Key is still written.
  const std::pair<const char*, const std::string&> keys[] = {
      {"File", certificate.file}, {"CA", certificate.ca}, {"Secret", certificate.secret}, {"Key", certificate.key}};
  for (const auto& [key, value] : keys) {
    if (platform::Status written = platform::WriteProfileString(config_path, name, key, value); !written.ok()) {
      return written;
    }
  }
  // `Cert` is read again after the section writes, so the name is appended to the list as it
  // stands now.
  const std::string names = ReadValue(config_path, kSslSection, "Cert");
  return platform::WriteProfileString(config_path, kSslSection, "Cert", AppendListEntry(names, name));
}

platform::Status WriteDefaultCertificate(const std::string& config_path, std::string_view name) {
  return platform::WriteProfileString(config_path, kSslSection, "Default", name);
}

// Returns early when `Cert` is empty or when no certificate in `loaded` has exactly this name
// (letter case counts), so an unusable name is never deleted here.
CertificateDeleteResult DeleteCertificateReference(const std::string& config_path, std::string_view name,
                                                   const std::vector<Certificate>& loaded) {
  const std::string names = ReadValue(config_path, kSslSection, "Cert");
  if (names.empty()) return CertificateDeleteResult::kListEmpty;
  const bool is_loaded = std::any_of(loaded.begin(), loaded.end(),
                                     [&](const Certificate& certificate) { return certificate.name == name; });
  if (!is_loaded) return CertificateDeleteResult::kNotLoaded;

  std::vector<std::string> remaining = platform::SplitList(names);
  // Only the first exact piece is erased; when none matches, `Cert` is still written back,
  // rejoined from its pieces.
  const auto first = std::find(remaining.begin(), remaining.end(), name);
  if (first != remaining.end()) remaining.erase(first);
  // `Cert` is written before the section is deleted, and || stops at the first failure, so a
  // failed list write leaves the section in place.
  if (!platform::WriteProfileString(config_path, kSslSection, "Cert", JoinListPieces(remaining)).ok() ||
      !platform::DeleteProfileSection(config_path, name).ok()) {
    return CertificateDeleteResult::kWriteFailed;
  }
  const std::string default_name = ReadValue(config_path, kSslSection, "Default");
  // `Default` is compared in any letter case, as IsDefaultCertificate reads it.
  if (platform::EqualsIgnoreAsciiCase(default_name, name) && !WriteDefaultCertificate(config_path, "").ok()) {
    return CertificateDeleteResult::kWriteFailed;
  }
  return CertificateDeleteResult::kDeleted;
}

std::vector<std::string> SitesUsingCertificate(const std::string& program_folder, std::string_view name) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code error;
  // A directory error ends the scan quietly with what was gathered; an unreadable Hosts folder
  // gives no sites.
  for (fs::directory_iterator entry(program_folder + "/Hosts", error), end; !error && entry != end;
       entry.increment(error)) {
    std::string file = entry->path().filename().string();
    // is_regular_file follows links, so a link to a regular .ini file is counted as well.
    if (EndsWithIniIgnoringCase(file) && entry->is_regular_file(error)) files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end());  // byte order, as the server reads them

  std::vector<std::string> sites;
  for (const std::string& file : files) {
    const std::string path = program_folder + "/Hosts/" + file;
    const bool uses_tls =
        platform::ReadSiteNumber16(platform::ReadProfileString(path, "VirtualHost", "use_ssl", "0", kValueBuffer)) != 0;
    // `ssl_section` is compared exactly, letter case included, unlike the certificate names
    // elsewhere.
    if (uses_tls && ReadValue(path, "VirtualHost", "ssl_section") == name) {
      // Cuts the four bytes of the ".ini" ending matched above.
      sites.push_back(file.substr(0, file.size() - 4));
    }
  }
  return sites;
}

}  // namespace kovra::manager
