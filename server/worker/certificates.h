// TLS contexts for the HTTPS servers: the certificate sections of Config/Kovra.ini and SNI selection.
//
// Context indexes: 0 is the default context (DefaultTlsContext), every further certificate gets the
// next index in the order it was added. The lists and contexts are filled once on the worker's main
// thread before any server starts and are only read afterwards, so the SNI callback reads them on
// the I/O threads without a lock. The worker context keeps them for the life of the process.
//
// Lanes: the contexts are set up once per I/O thread, each set in an OpenSSL library context of its
// own (the first in OpenSSL's default one). A handshake fetches digests, MACs, KDFs and ciphers by
// name dozens of times, and each fetch takes the library context's method-store locks and counts
// references on the shared method objects; threads that share one library context contend for
// those cache lines on every handshake, threads with their own do not.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ini_profile.h"
#include "platform/status.h"

namespace kovra {

struct VirtualHostConfig;

// One accepted certificate section, in the order of [SSL] Cert.
struct CertificateEntry {
  std::string section;
  int32_t context_index = 0;  // -1 when its context could not be set up
  std::string File;    // certificate chain (PEM)
  std::string CA;      // CA certificate file (PEM)
  std::string Secret;  // private-key file (PEM)
  std::string Key;     // pass phrase of the private key, may be empty; wiped once the key is loaded
  std::string problem;  // why its context could not be set up; empty when it was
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

  // Reads [SSL] and the certificate sections of settings_file and sets up one context per accepted
  // certificate whose files load, in place of any earlier ones; context 0 is the default certificate's,
  // or one without a certificate when the default cannot be used, so that the sites with usable
  // certificates of their own are still served by name. A certificate that cannot be used is only
  // logged (the sites that need it are left out by LinkVhostCertificates); the line of a section left
  // out for an empty File, CA or Secret also says why, and whether the sites that name it get the
  // default certificate or are left out. Failed only when no TLS context can be made at all. Never
  // logs or prints a pass phrase. lanes: how many sets of contexts to set up (one per I/O thread);
  // when a further set cannot be had, the threads share the sets there are.
  platform::Status LoadCertificates(const platform::IniFile& settings_file, size_t lanes = 1);
  // Records, for every HTTPS site of sites, the context index of its ssl_section; a site whose section
  // names no accepted certificate gets the default one (0), with one error-log line that names its
  // file, its section and why. A site that no usable certificate is left for is removed from sites,
  // with one error-log line that names its file, its section and why.
  void LinkVhostCertificates(const platform::IniFile& settings_file, std::vector<VirtualHostConfig>& sites);
  // The context index for a server name from a client's handshake: the first HTTPS site whose host
  // equals it exactly, else 0.
  int32_t SelectSniCertificate(std::string_view server_name) const;
  // The default context of the first lane; null when LoadCertificates set up none.
  SSL_CTX* DefaultTlsContext() const;
  // Every lane's default context, for the HTTPS servers (HttpServerOptions::tls_contexts); empty when
  // LoadCertificates set up none.
  std::vector<SSL_CTX*> DefaultTlsContexts() const;

  const std::vector<CertificateEntry>& certificates() const { return certificates_; }
  const std::vector<SniEntry>& sni_entries() const { return sni_entries_; }

 private:
  // One set of contexts, index = context index ([0] the default context), in one library context.
  struct Lane {
    const TlsCertificates* owner = nullptr;
    OSSL_LIB_CTX* library = nullptr;  // owned; null: OpenSSL's default library context
    std::vector<SSL_CTX*> contexts;
  };

  static int OnServerName(SSL* ssl, int* alert, void* lane);
  platform::Status SetUpTlsContexts(size_t default_position);
  // A further lane with the same contexts as the first, in a library context of its own; null when
  // any of them cannot be set up.
  std::unique_ptr<Lane> SetUpFurtherLane(size_t default_position) const;
  static void AddDefaultContext(Lane& lane, SSL_CTX* context);
  // Why section names no accepted certificate: missing, left out (and why), or not listed in Cert.
  std::string WhyNoOwnCertificate(const platform::IniFile& settings_file, const std::string& section) const;
  // The context index for a site's ssl_section; failed with the reason why the site cannot be served.
  // fallback_reason is set when the default certificate serves the site in place of its own.
  platform::StatusOr<int32_t> SiteContext(const platform::IniFile& settings_file, const std::string& section,
                                          std::string& fallback_reason) const;
  void ReleaseTlsContexts();
  void WipePassPhrases();

  std::vector<CertificateEntry> certificates_;
  std::vector<SniEntry> sni_entries_;
  std::string default_section_;   // [SSL] Default
  bool default_usable_ = false;   // context 0 holds the default certificate
  std::string missing_settings_;  // why no certificate was read at all ([SSL] Cert or Default empty)
  std::vector<std::pair<std::string, std::string>> left_out_;  // sections of Cert left out, and why
  // The first lane's contexts are those of the entries' context indexes; a lane's address is its
  // default context's servername argument.
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace kovra
