// The certificates of Config/Kovra.ini as the certificates page sees them: [SSL] `Cert` lists the
// certificate sections, `Default` names the default one, and each section holds `File`, `CA`,
// `Secret` and `Key` (the private key's pass phrase). Section names match without regard to letter
// case, as the server reads them, so names are compared that way wherever a second section of the
// same name would never be read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace kovra::manager {

inline constexpr std::string_view kSslSection = "SSL";

struct Certificate {
  std::string name;
  std::string file;
  std::string ca;
  std::string secret;
  std::string key;  // pass phrase; never shown
};

struct CertificateList {
  bool listed_any = false;  // `Cert` is not empty
  std::string default_name;
  std::vector<Certificate> certificates;  // `Cert` order, those with File, CA and Secret
  std::vector<std::string> unusable;      // listed names lacking File, CA or Secret
};

CertificateList ReadCertificates(const std::string& config_path);

// True when name names the default certificate (`Default`, any letter case).
bool IsDefaultCertificate(const CertificateList& list, std::string_view name);

// What the "密码" column shows: six asterisks for a pass phrase, nothing without one.
std::string MaskedPassPhrase(std::string_view pass_phrase);

enum class CertificateRefusal {
  kNone,
  kEmptyName,
  kUnwritableName,    // ",", "]" or a line break
  kReservedName,      // Settings, Handler or SSL in any letter case: sections the server reads
  kAlreadyListed,     // `Cert` names it already, in any letter case
  kUnwritablePath,    // a file path or the pass phrase holds a line break
};

// The checks before anything of a new certificate is written; reads `Cert` for the duplicate check.
CertificateRefusal CheckNewCertificate(const std::string& config_path, const Certificate& certificate);

// Writes the section (File, CA, Secret, Key in that order) and appends the name to `Cert`. With a
// pass phrase the file is made mode 0600 before the pass phrase is written (the profile writer keeps
// the mode). Failed when a write failed; keys written before it stay written.
platform::Status AddCertificate(const std::string& config_path, const Certificate& certificate);

// Writes `Default` (empty clears it).
platform::Status WriteDefaultCertificate(const std::string& config_path, std::string_view name);

enum class CertificateDeleteResult { kDeleted, kListEmpty, kNotLoaded, kWriteFailed };

// Removes the first exact piece `name` from `Cert`, deletes its section and clears `Default` when it
// names it. `loaded` is the list as last shown; the certificate's files are left alone.
CertificateDeleteResult DeleteCertificateReference(const std::string& config_path, std::string_view name,
                                                   const std::vector<Certificate>& loaded);

// The names of the sites (site file names without ".ini", in byte order of the file names) whose
// files turn TLS on with this certificate: `use_ssl` not 0 and `ssl_section` equal to name.
std::vector<std::string> SitesUsingCertificate(const std::string& program_folder, std::string_view name);

}  // namespace kovra::manager
