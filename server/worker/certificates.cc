#include "server/worker/certificates.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "platform/text_rules.h"
#include "server/config/server_settings.h"
#include "server/log/error_log.h"
#include "server/worker/virtual_hosts.h"

namespace kovra {

std::vector<CertificateEntry> g_certificates;
std::vector<SniEntry> g_sni_entries;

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

// Index = context index; [0] is the default context. Owns one reference to each context. Never
// destroyed: connections may use the contexts until the process ends.
std::vector<SSL_CTX*>& g_tls_contexts = *new std::vector<SSL_CTX*>();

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

// Switches the connection to the context of the named site; the default context stays otherwise.
int OnServerName(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  const char* server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (server_name == nullptr) return SSL_TLSEXT_ERR_NOACK;
  const int32_t index = SelectSniCertificate(server_name);
  if (index > 0 && static_cast<size_t>(index) < g_tls_contexts.size()) {
    SSL_set_SSL_CTX(ssl, g_tls_contexts[static_cast<size_t>(index)]);
  }
  return SSL_TLSEXT_ERR_OK;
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

void ReleaseTlsContexts() {
  for (SSL_CTX* context : g_tls_contexts) SSL_CTX_free(context);
  g_tls_contexts.clear();
}

// The pass phrases are needed only while the keys load.
void WipePassPhrases() {
  for (CertificateEntry& entry : g_certificates) {
    if (!entry.Key.empty()) OPENSSL_cleanse(entry.Key.data(), entry.Key.size());
    entry.Key.clear();
  }
}

platform::Status SetUpTlsContexts(size_t default_position) {
  SSL_CTX* default_context = CreateServerContext(g_certificates[default_position]);
  if (default_context == nullptr) {
    WriteErrorLog("[Worker] Error while initializing SSL environment.");
    return platform::Status::Failed(0, "set up the default TLS context");
  }
  SSL_CTX_set_tlsext_servername_callback(default_context, OnServerName);
  g_tls_contexts.push_back(default_context);
  g_certificates[default_position].context_index = 0;
  for (size_t i = 0; i < g_certificates.size(); ++i) {
    if (i == default_position) continue;
    SSL_CTX* context = CreateServerContext(g_certificates[i]);
    if (context == nullptr) {
      g_certificates[i].context_index = -1;
      WriteErrorLog("[Worker] Error while loading SSL-SNI certificate.");
      return platform::Status::Failed(0, "set up the TLS context of " + g_certificates[i].section);
    }
    g_certificates[i].context_index = static_cast<int32_t>(g_tls_contexts.size());
    g_tls_contexts.push_back(context);
  }
  return platform::Status();
}

}  // namespace

platform::Status LoadCertificates() {
  g_certificates.clear();
  ReleaseTlsContexts();
  const platform::IniFile settings = SettingsFile();

  SslSettings ssl;
  ReadSettingsSection<SslSettings>(settings, kSslSection, kSslKeys, ssl);
  if (ssl.Cert.empty() || ssl.Default.empty()) {
    if (g_some_site_uses_tls) return platform::Status::Failed(0, "HTTPS sites without certificates");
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
    g_certificates.push_back(std::move(entry));
  }

  // The default is the last entry with the certificate file of the Default section, which need not
  // be listed in Cert itself.
  const std::string default_file = FindSetting(settings, ssl.Default, "File").value_or("");
  size_t default_position = g_certificates.size();
  for (size_t i = 0; i < g_certificates.size(); ++i) {
    if (g_certificates[i].File == default_file) default_position = i;
  }

  // No accepted section sets up nothing; HTTPS servers then cannot start.
  platform::Status result;
  if (!g_certificates.empty() && default_position == g_certificates.size()) {
    WriteErrorLog("[Worker] Error while loading default SSL certificate.");
    result = platform::Status::Failed(0, "find the default certificate " + ssl.Default);
  } else if (!g_certificates.empty()) {
    result = SetUpTlsContexts(default_position);
  }
  WipePassPhrases();
  // Failed loads leave their reasons queued on this thread; later TLS calls must not read them.
  ERR_clear_error();
  return result;
}

void LinkVhostCertificates() {
  g_sni_entries.clear();
  for (const VirtualHostConfig& site : g_sites) {
    if (!site.use_ssl) continue;
    int32_t index = 0;
    for (const CertificateEntry& entry : g_certificates) {
      if (entry.section == site.ssl_section) index = entry.context_index;
    }
    g_sni_entries.push_back(SniEntry{site.host, index});
  }
}

int32_t SelectSniCertificate(std::string_view server_name) {
  for (const SniEntry& entry : g_sni_entries) {
    if (entry.host == server_name) return entry.context_index;
  }
  return 0;
}

SSL_CTX* DefaultTlsContext() { return g_tls_contexts.empty() ? nullptr : g_tls_contexts.front(); }

}  // namespace kovra
