// TLS contexts for the HTTPS servers: the certificate sections of Config/Kovra.ini and SNI selection.
//
// Context indexes: 0 is the default context (DefaultTlsContext), every further certificate gets the
// next index in the order it was added. The lists and contexts are filled once on the worker's main
// thread before any server starts and are only read afterwards, so the SNI callback reads them on
// the I/O threads without a lock. The worker context keeps them for the life of the process.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_profile.h"
#include "platform/status.h"

namespace kovra {

struct VirtualHostConfig;

// One accepted certificate section, in the order of [SSL] Cert.
struct CertificateEntry {
  std::string section;
  int32_t context_index = 0;
  std::string File;    // certificate chain (PEM)
  std::string CA;      // CA certificate file (PEM)
  std::string Secret;  // private-key file (PEM)
  std::string Key;     // pass phrase of the private key, may be empty; wiped once the key is loaded
};

// One HTTPS site, in site order.
struct SniEntry {
  std::string host;
  int32_t context_index = 0;
};

// The certificates, the HTTPS sites' choice among them and the TLS contexts set up from them. Owns
// one reference to each context. Neither copied nor moved: the default context's SNI callback holds
// its address. It must outlive every server and connection that uses its contexts.
class TlsCertificates {
 public:
  TlsCertificates() = default;
  TlsCertificates(const TlsCertificates&) = delete;
  TlsCertificates& operator=(const TlsCertificates&) = delete;
  ~TlsCertificates();

  // Reads [SSL] and the certificate sections of settings_file and sets up the default context and
  // one further context per other accepted certificate, in place of any earlier ones. Ok when the TLS
  // set-up is usable (or no site asks for it), failed when the worker must stop with 10011. Writes
  // the error-log lines of each failure; never logs or prints a pass phrase.
  platform::Status LoadCertificates(const platform::IniFile& settings_file, bool some_site_uses_tls);
  // Records, for every HTTPS site of sites, the context index of its ssl_section (0 when none matches).
  void LinkVhostCertificates(const std::vector<VirtualHostConfig>& sites);
  // The context index for a server name from a client's handshake: the first HTTPS site whose host
  // equals it exactly, else 0.
  int32_t SelectSniCertificate(std::string_view server_name) const;
  // The default context for HTTPS servers; null when LoadCertificates set up none.
  SSL_CTX* DefaultTlsContext() const;

  const std::vector<CertificateEntry>& certificates() const { return certificates_; }
  const std::vector<SniEntry>& sni_entries() const { return sni_entries_; }

 private:
  static int OnServerName(SSL* ssl, int* alert, void* certificates);
  platform::Status SetUpTlsContexts(size_t default_position);
  void ReleaseTlsContexts();
  void WipePassPhrases();

  std::vector<CertificateEntry> certificates_;
  std::vector<SniEntry> sni_entries_;
  std::vector<SSL_CTX*> contexts_;  // index = context index; [0] is the default context
};

}  // namespace kovra
