// TLS contexts for the HTTPS servers: the certificate sections of Config/Kovra.ini and SNI selection.
//
// Context indexes: 0 is the default context (DefaultTlsContext), every further certificate gets the
// next index in the order it was added. The lists and contexts are filled once on the worker's main
// thread before any server starts and are only read afterwards, so the SNI callback reads them on
// the I/O threads without a lock. Contexts live until the process ends.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace kovra {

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

extern std::vector<CertificateEntry> g_certificates;
extern std::vector<SniEntry> g_sni_entries;

// Reads [SSL] and the certificate sections and sets up the default context and one further context
// per other accepted certificate. Ok when the TLS set-up is usable (or nothing asks for it), failed
// when the worker must stop with 10011. Writes the error-log lines of each failure; never logs or
// prints a pass phrase.
platform::Status LoadCertificates();
// Records, for every HTTPS site, the context index of its ssl_section (0 when none matches).
void LinkVhostCertificates();
// The context index for a server name from a client's handshake: the first HTTPS site whose host
// equals it exactly, else 0.
int32_t SelectSniCertificate(std::string_view server_name);
// The default context for HTTPS servers; null when LoadCertificates set up none.
SSL_CTX* DefaultTlsContext();

}  // namespace kovra
