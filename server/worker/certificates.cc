#include "server/worker/certificates.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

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

// A server context for one certificate: TLS 1.2 at least, no client certificates asked for. Null
// when a file cannot be read, the pass phrase is wrong or the key does not match the certificate.
SSL_CTX* CreateServerContext(const CertificateEntry& entry) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return nullptr;
  // Always a callback: without one OpenSSL would ask for the pass phrase on the terminal.
  SSL_CTX_set_default_passwd_cb(context, PassPhraseCallback);
  SSL_CTX_set_default_passwd_cb_userdata(context, const_cast<std::string*>(&entry.Key));
  bool usable = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  // The CA file also completes the chain that the server sends.
  usable = usable && SSL_CTX_load_verify_locations(context, entry.CA.c_str(), nullptr) == 1 &&
           SSL_CTX_use_certificate_chain_file(context, entry.File.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(context, entry.Secret.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(context) == 1;
  SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
  if (!usable) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

}  // namespace

TlsCertificates::~TlsCertificates() { ReleaseTlsContexts(); }

// Switches the connection to the context of the named site; the default context stays otherwise.
int TlsCertificates::OnServerName(SSL* ssl, int* /*alert*/, void* certificates) {
  const auto& self = *static_cast<const TlsCertificates*>(certificates);
  const char* server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (server_name == nullptr) return SSL_TLSEXT_ERR_NOACK;
  const int32_t index = self.SelectSniCertificate(server_name);
  if (index > 0 && static_cast<size_t>(index) < self.contexts_.size()) {
    SSL_set_SSL_CTX(ssl, self.contexts_[static_cast<size_t>(index)]);
  }
  return SSL_TLSEXT_ERR_OK;
}

void TlsCertificates::ReleaseTlsContexts() {
  for (SSL_CTX* context : contexts_) SSL_CTX_free(context);
  contexts_.clear();
}

// The pass phrases are needed only while the keys load.
void TlsCertificates::WipePassPhrases() {
  for (CertificateEntry& entry : certificates_) {
    if (!entry.Key.empty()) OPENSSL_cleanse(entry.Key.data(), entry.Key.size());
    entry.Key.clear();
  }
}

platform::Status TlsCertificates::SetUpTlsContexts(size_t default_position) {
  SSL_CTX* default_context = CreateServerContext(certificates_[default_position]);
  if (default_context == nullptr) {
    WriteErrorLog("[Worker] Error while initializing SSL environment.");
    return platform::Status::Failed(0, "set up the default TLS context");
  }
  SSL_CTX_set_tlsext_servername_callback(default_context, OnServerName);
  SSL_CTX_set_tlsext_servername_arg(default_context, this);
  contexts_.push_back(default_context);
  certificates_[default_position].context_index = 0;
  for (size_t i = 0; i < certificates_.size(); ++i) {
    if (i == default_position) continue;
    SSL_CTX* context = CreateServerContext(certificates_[i]);
    if (context == nullptr) {
      certificates_[i].context_index = -1;
      WriteErrorLog("[Worker] Error while loading SSL-SNI certificate.");
      return platform::Status::Failed(0, "set up the TLS context of " + certificates_[i].section);
    }
    certificates_[i].context_index = static_cast<int32_t>(contexts_.size());
    contexts_.push_back(context);
  }
  return platform::Status();
}

platform::Status TlsCertificates::LoadCertificates(const platform::IniFile& settings, bool some_site_uses_tls) {
  certificates_.clear();
  ReleaseTlsContexts();

  SslSettings ssl;
  ReadSettingsSection<SslSettings>(settings, kSslSection, kSslKeys, ssl);
  if (ssl.Cert.empty() || ssl.Default.empty()) {
    if (some_site_uses_tls) return platform::Status::Failed(0, "HTTPS sites without certificates");
    return platform::Status();
  }

  for (const std::string& section : platform::SplitList(ssl.Cert)) {
    CertificateEntry entry;
    entry.section = section;
    ReadSettingsSection<CertificateEntry>(settings, section, kCertificateKeys, entry);
    if (entry.File.empty() || entry.CA.empty() || entry.Secret.empty()) {
      WriteErrorLog("[Worker] Error while loading SSL certificate: " + section);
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

  // No accepted section sets up nothing; HTTPS servers then cannot start.
  platform::Status result;
  if (!certificates_.empty() && default_position == certificates_.size()) {
    WriteErrorLog("[Worker] Error while loading default SSL certificate.");
    result = platform::Status::Failed(0, "find the default certificate " + ssl.Default);
  } else if (!certificates_.empty()) {
    result = SetUpTlsContexts(default_position);
  }
  WipePassPhrases();
  // Failed loads leave their reasons queued on this thread; later TLS calls must not read them.
  ERR_clear_error();
  return result;
}

void TlsCertificates::LinkVhostCertificates(const std::vector<VirtualHostConfig>& sites) {
  sni_entries_.clear();
  for (const VirtualHostConfig& site : sites) {
    if (!site.use_ssl) continue;
    int32_t index = 0;
    for (const CertificateEntry& entry : certificates_) {
      if (entry.section == site.ssl_section) index = entry.context_index;
    }
    sni_entries_.push_back(SniEntry{site.host, index});
  }
}

int32_t TlsCertificates::SelectSniCertificate(std::string_view server_name) const {
  for (const SniEntry& entry : sni_entries_) {
    if (entry.host == server_name) return entry.context_index;
  }
  return 0;
}

SSL_CTX* TlsCertificates::DefaultTlsContext() const { return contexts_.empty() ? nullptr : contexts_.front(); }

}  // namespace kovra
