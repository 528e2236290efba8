#include "server/worker/certificates.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/text_rules.h"
#include "server/config/server_settings.h"
#include "server/log/error_log.h"
#include "server/worker/virtual_hosts.h"

namespace kovra {

namespace {

constexpr const char kSslSection[] = "SSL";

struct SslSettings {
  std::string Cert;     // the certificates' sections, a list
  std::string Default;  // the section whose File is the default certificate
};

constexpr SettingKey<SslSettings> kSslKeys[] = {
    {"Cert", SettingType::kText, &SslSettings::Cert},
    {"Default", SettingType::kText, &SslSettings::Default},
};

constexpr SettingKey<CertificateEntry> kCertificateKeys[] = {
    {"File", SettingType::kText, &CertificateEntry::File},
    {"CA", SettingType::kText, &CertificateEntry::CA},
    {"Secret", SettingType::kText, &CertificateEntry::Secret},
    {"Key", SettingType::kText, &CertificateEntry::Key},
};

// Hands OpenSSL the pass phrase that userdata points to. A phrase that does not fit OpenSSL's buffer
// (with room for a terminating zero) is refused instead of cut, so the key simply fails to load.
int PassPhraseCallback(char* buffer, int size, int /*rwflag*/, void* userdata) {
  const auto* phrase = static_cast<const std::string*>(userdata);
  if (phrase == nullptr || buffer == nullptr || size <= 0 || phrase->size() >= static_cast<size_t>(size)) {
    return -1;
  }
  std::memcpy(buffer, phrase->data(), phrase->size());
  buffer[phrase->size()] = '\0';
  return static_cast<int>(phrase->size());
}

// The first reason OpenSSL queued on this thread, as a short text; the queue is emptied.
std::string TakeTlsErrorText() {
  const unsigned long code = ERR_peek_error();
  std::string text;
  if (ERR_GET_LIB(code) == ERR_LIB_SYS) {
    text = std::strerror(ERR_GET_REASON(code));
  } else if (const char* reason = ERR_reason_error_string(code); reason != nullptr) {
    text = reason;
  } else {
    text = "unknown error";
  }
  ERR_clear_error();
  return text;
}

// A server context with the settings every HTTPS connection gets: TLS 1.2 at least, no client
// certificates asked for, and always a pass-phrase callback (without one OpenSSL would ask for the
// pass phrase on the terminal). Null only when OpenSSL cannot make one.
SSL_CTX* CreateBareServerContext(OSSL_LIB_CTX* library) {
  SSL_CTX* context = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_default_passwd_cb(context, PassPhraseCallback);
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

// A server context for one certificate (the caller owns its reference), its keys and certificates
// loaded into library (null: OpenSSL's default library context). Failed when a file cannot be
// read, the pass phrase is wrong or the key does not match the certificate, saying which and why.
platform::StatusOr<SSL_CTX*> CreateServerContext(const CertificateEntry& entry, OSSL_LIB_CTX* library) {
  SSL_CTX* context = CreateBareServerContext(library);
  if (context == nullptr) return platform::Status::Failed(0, "no TLS context: " + TakeTlsErrorText());
  std::string problem;
  SSL_CTX_set_default_passwd_cb_userdata(context, const_cast<std::string*>(&entry.Key));
  // The CA file also completes the chain that the server sends.
  if (SSL_CTX_load_verify_locations(context, entry.CA.c_str(), nullptr) != 1) {
    problem = "CA file " + entry.CA + " cannot be loaded: " + TakeTlsErrorText();
  } else if (SSL_CTX_use_certificate_chain_file(context, entry.File.c_str()) != 1) {
    problem = "certificate file " + entry.File + " cannot be loaded: " + TakeTlsErrorText();
  } else if (SSL_CTX_use_PrivateKey_file(context, entry.Secret.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(context) != 1) {
    // Loading the key already compares it with the certificate.
    const bool mismatch = ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_X509 &&
                          ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH;
    const std::string reason = TakeTlsErrorText();
    problem = "private key " + entry.Secret + (mismatch ? " does not belong to the certificate" : " cannot be loaded: " + reason);
  }
  SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
  if (!problem.empty()) {
    SSL_CTX_free(context);
    return platform::Status::Failed(0, problem);
  }
  return context;
}

// A library context of its own for a further lane, with the providers and settings that the
// system's OpenSSL configuration file gives the default one (without the file, OpenSSL's defaults,
// as for the default one). Null when OpenSSL cannot make one.
OSSL_LIB_CTX* CreateLaneLibrary() {
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  if (library == nullptr) return nullptr;
  char* file = CONF_get1_default_config_file();
  if (file != nullptr && ::access(file, R_OK) == 0 && OSSL_LIB_CTX_load_config(library, file) != 1) {
    OSSL_LIB_CTX_free(library);
    library = nullptr;
  }
  OPENSSL_free(file);
  return library;
}

bool HasSection(const platform::IniFile& settings, const std::string& section) {
  for (const std::string& name : settings.SectionNames()) {
    if (platform::EqualsIgnoreAsciiCase(name, section)) return true;
  }
  return false;
}

// Why a certificate section without File, CA or Secret is left out.
std::string LeftOutReason(const platform::IniFile& settings, const CertificateEntry& entry) {
  if (!HasSection(settings, entry.section)) return "the section is missing";
  if (entry.File.empty()) return "File is empty";
  if (entry.CA.empty()) return "CA is empty";
  return "Secret is empty";
}

}  // namespace

TlsCertificates::~TlsCertificates() { ReleaseTlsContexts(); }

// Switches the connection to the context of the named site, from the lane of its default context;
// the default context stays otherwise.
int TlsCertificates::OnServerName(SSL* ssl, int* /*alert*/, void* lane) {
  const Lane& own = *static_cast<const Lane*>(lane);
  const char* server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (server_name == nullptr) return SSL_TLSEXT_ERR_NOACK;
  const int32_t index = own.owner->SelectSniCertificate(server_name);
  if (index > 0 && static_cast<size_t>(index) < own.contexts.size()) {
    SSL_set_SSL_CTX(ssl, own.contexts[static_cast<size_t>(index)]);
  }
  return SSL_TLSEXT_ERR_OK;
}

void TlsCertificates::ReleaseTlsContexts() {
  for (const std::unique_ptr<Lane>& lane : lanes_) {
    for (SSL_CTX* context : lane->contexts) SSL_CTX_free(context);
    // Its contexts are gone: the servers that shared them went before this object.
    if (lane->library != nullptr) OSSL_LIB_CTX_free(lane->library);
  }
  lanes_.clear();
}

// The pass phrases are needed only while the keys load.
void TlsCertificates::WipePassPhrases() {
  for (CertificateEntry& entry : certificates_) {
    if (!entry.Key.empty()) OPENSSL_cleanse(entry.Key.data(), entry.Key.size());
    entry.Key.clear();
  }
}

void TlsCertificates::AddDefaultContext(Lane& lane, SSL_CTX* context) {
  SSL_CTX_set_tlsext_servername_callback(context, OnServerName);
  SSL_CTX_set_tlsext_servername_arg(context, &lane);
  lane.contexts.push_back(context);
}

// Context 0 is the default certificate's when it loads, else one without a certificate: clients that
// name no site with a certificate of its own then fail their handshake instead of stopping the worker.
platform::Status TlsCertificates::SetUpTlsContexts(size_t default_position) {
  SSL_CTX* default_context = nullptr;
  if (default_position < certificates_.size()) {
    CertificateEntry& entry = certificates_[default_position];
    const platform::StatusOr<SSL_CTX*> created = CreateServerContext(entry, nullptr);
    if (created.ok()) {
      default_context = created.value();
    } else {
      entry.context_index = -1;
      entry.problem = created.status().what();
      WriteErrorLog("[Worker] Error while initializing SSL environment.");
    }
  }
  default_usable_ = default_context != nullptr;
  if (default_context == nullptr) default_context = CreateBareServerContext(nullptr);
  if (default_context == nullptr) {
    ERR_clear_error();
    return platform::Status::Failed(0, "set up a TLS context");
  }
  Lane& lane = *lanes_.emplace_back(std::make_unique<Lane>());
  lane.owner = this;
  AddDefaultContext(lane, default_context);
  for (size_t i = 0; i < certificates_.size(); ++i) {
    if (i == default_position) continue;
    CertificateEntry& entry = certificates_[i];
    const platform::StatusOr<SSL_CTX*> created = CreateServerContext(entry, nullptr);
    if (!created.ok()) {
      entry.context_index = -1;
      entry.problem = created.status().what();
      WriteErrorLog("[Worker] Error while loading SSL-SNI certificate.");
      continue;
    }
    entry.context_index = static_cast<int32_t>(lane.contexts.size());
    lane.contexts.push_back(created.value());
  }
  return platform::Status();
}

// The first lane's contexts again, from the same files, in the same order: entries that failed there
// are left out, so every context index names the same certificate in every lane. Each lane keeps its
// own cache of sessions by ID (TLS 1.2 clients without tickets resume on the thread that served them).
std::unique_ptr<TlsCertificates::Lane> TlsCertificates::SetUpFurtherLane(size_t default_position) const {
  auto lane = std::make_unique<Lane>();
  lane->owner = this;
  lane->library = CreateLaneLibrary();
  if (lane->library == nullptr) return nullptr;
  auto give_up = [&lane] {
    for (SSL_CTX* context : lane->contexts) SSL_CTX_free(context);
    OSSL_LIB_CTX_free(lane->library);
    return nullptr;
  };
  SSL_CTX* default_context = nullptr;
  if (default_usable_) {
    platform::StatusOr<SSL_CTX*> created = CreateServerContext(certificates_[default_position], lane->library);
    if (created.ok()) default_context = created.value();
  } else {
    default_context = CreateBareServerContext(lane->library);
  }
  if (default_context == nullptr) return give_up();
  AddDefaultContext(*lane, default_context);
  for (size_t i = 0; i < certificates_.size(); ++i) {
    if (i == default_position || certificates_[i].context_index < 0) continue;
    const platform::StatusOr<SSL_CTX*> created = CreateServerContext(certificates_[i], lane->library);
    if (!created.ok()) return give_up();
    lane->contexts.push_back(created.value());
  }
  // A client's next connection may land on another thread: every lane seals and opens session
  // tickets with the first lane's keys, so a ticket from any lane resumes on every other.
  const std::vector<SSL_CTX*>& first = lanes_.front()->contexts;
  if (first.size() != lane->contexts.size()) return give_up();
  unsigned char keys[80];  // name, HMAC key and AES key: what OpenSSL copies in and out
  for (size_t i = 0; i < first.size(); ++i) {
    const bool shared = SSL_CTX_get_tlsext_ticket_keys(first[i], keys, sizeof keys) == 1 &&
                        SSL_CTX_set_tlsext_ticket_keys(lane->contexts[i], keys, sizeof keys) == 1;
    OPENSSL_cleanse(keys, sizeof keys);
    if (!shared) return give_up();
  }
  return lane;
}

platform::Status TlsCertificates::LoadCertificates(const platform::IniFile& settings, size_t lanes) {
  certificates_.clear();
  left_out_.clear();
  ReleaseTlsContexts();
  default_usable_ = false;

  SslSettings ssl;
  ReadSettingsSection<SslSettings>(settings, kSslSection, kSslKeys, ssl);
  default_section_ = ssl.Default;
  missing_settings_ = ssl.Cert.empty() ? "[SSL] Cert is empty" : ssl.Default.empty() ? "[SSL] Default is empty" : "";
  if (!missing_settings_.empty()) return platform::Status();

  for (const std::string& section : platform::SplitList(ssl.Cert)) {
    CertificateEntry entry;
    entry.section = section;
    ReadSettingsSection<CertificateEntry>(settings, section, kCertificateKeys, entry);
    if (entry.File.empty() || entry.CA.empty() || entry.Secret.empty()) {
      left_out_.emplace_back(section, LeftOutReason(settings, entry));
      continue;
    }
    certificates_.push_back(std::move(entry));
  }

  // The default is the last entry with the certificate file of the Default section, which need not
  // be listed in Cert itself.
  const std::string default_file = FindSetting(settings, ssl.Default, "File").value_or("");
  size_t default_position = certificates_.size();
  for (size_t i = 0; i < certificates_.size(); ++i) {
    if (certificates_[i].File == default_file) default_position = i;
  }

  // No accepted section sets up nothing; every HTTPS site is then left out.
  platform::Status result;
  if (!certificates_.empty()) {
    if (default_position == certificates_.size()) WriteErrorLog("[Worker] Error while loading default SSL certificate.");
    result = SetUpTlsContexts(default_position);
    // A lane that cannot be had leaves the threads sharing the lanes there are.
    while (result.ok() && lanes_.size() < lanes) {
      std::unique_ptr<Lane> lane = SetUpFurtherLane(default_position);
      if (!lane) break;
      lanes_.push_back(std::move(lane));
    }
  }
  // Only now is it known whether the default certificate loads, and so what becomes of the sites
  // that name a section left out: beside the site's own line, this one must not read as if those
  // sites were not served when they are.
  for (const auto& [section, reason] : left_out_) {
    std::string line = "[Worker] Error while loading SSL certificate: " + section;
    if (section.empty()) {
      line += " (an empty name in [SSL] Cert).";
    } else if (default_usable_) {
      line += " (" + reason + "); sites that name this section are served with the default certificate (section " +
              default_section_ + ").";
    } else {
      line += " (" + reason + "); sites that name this section are left out.";
    }
    WriteErrorLog(line);
  }
  WipePassPhrases();
  // Failed loads leave their reasons queued on this thread; later TLS calls must not read them.
  ERR_clear_error();
  return result;
}

std::string TlsCertificates::WhyNoOwnCertificate(const platform::IniFile& settings, const std::string& section) const {
  for (const auto& [name, reason] : left_out_) {
    if (name == section) return reason;
  }
  if (!HasSection(settings, section)) return "the section is missing";
  // Sections are found in any capitals, but a site names its certificate with them.
  for (const CertificateEntry& entry : certificates_) {
    if (platform::EqualsIgnoreAsciiCase(entry.section, section)) {
      return "[SSL] Cert lists it only as " + entry.section + ", in other capitals";
    }
  }
  return "the section is not listed in [SSL] Cert";
}

platform::StatusOr<int32_t> TlsCertificates::SiteContext(const platform::IniFile& settings, const std::string& section,
                                                          std::string& fallback_reason) const {
  fallback_reason.clear();
  if (!missing_settings_.empty()) return platform::Status::Failed(0, missing_settings_);
  const CertificateEntry* own = nullptr;
  for (const CertificateEntry& entry : certificates_) {
    if (entry.section == section) own = &entry;
  }
  if (own != nullptr) {
    if (own->context_index < 0) return platform::Status::Failed(0, own->problem);
    return own->context_index;
  }
  std::string problem = WhyNoOwnCertificate(settings, section);
  // A section that names no accepted certificate is served with the default one, when there is one.
  // The Default section itself need not be listed: its file is the default certificate.
  if (default_usable_) {
    const bool left_out = std::any_of(left_out_.begin(), left_out_.end(),
                                      [&](const auto& item) { return item.first == section; });
    if (section != default_section_ || left_out) fallback_reason = std::move(problem);
    return 0;
  }
  if (section != default_section_) problem += ", and no default certificate is usable";
  return platform::Status::Failed(0, problem);
}

void TlsCertificates::LinkVhostCertificates(const platform::IniFile& settings, std::vector<VirtualHostConfig>& sites) {
  sni_entries_.clear();
  std::vector<VirtualHostConfig> kept;
  kept.reserve(sites.size());
  for (VirtualHostConfig& site : sites) {
    if (site.use_ssl) {
      const std::string file_name = site.ini_path.substr(site.ini_path.rfind('/') + 1);
      std::string fallback_reason;
      const platform::StatusOr<int32_t> index = SiteContext(settings, site.ssl_section, fallback_reason);
      if (!index.ok()) {
        WriteErrorLog("[Vhosts] Error while loading vhost: " + file_name + ", certificate section " +
                      site.ssl_section + ": " + std::string(index.status().what()) + ".");
        continue;
      }
      // Browsers then see another site's name: the operator must learn which site and why.
      if (!fallback_reason.empty()) {
        WriteErrorLog("[Vhosts] Warning in vhost: " + file_name + ", certificate section " + site.ssl_section + ": " +
                      fallback_reason + "; the default certificate (section " + default_section_ +
                      ") is used in its place.");
      }
      sni_entries_.push_back(SniEntry{site.host, index.value()});
    }
    kept.push_back(std::move(site));
  }
  sites = std::move(kept);
}

int32_t TlsCertificates::SelectSniCertificate(std::string_view server_name) const {
  for (const SniEntry& entry : sni_entries_) {
    if (entry.host == server_name) return entry.context_index;
  }
  return 0;
}

SSL_CTX* TlsCertificates::DefaultTlsContext() const {
  return lanes_.empty() ? nullptr : lanes_.front()->contexts.front();
}

std::vector<SSL_CTX*> TlsCertificates::DefaultTlsContexts() const {
  std::vector<SSL_CTX*> contexts;
  contexts.reserve(lanes_.size());
  for (const std::unique_ptr<Lane>& lane : lanes_) contexts.push_back(lane->contexts.front());
  return contexts;
}

}  // namespace kovra
