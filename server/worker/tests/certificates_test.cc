/*
 * Tests TlsCertificates, which loads the certificate sections that a settings file's [SSL] section
 * names, links HTTPS sites to them, picks a context by SNI name and shares session tickets across
 * several default contexts. Each test works in a fresh temporary directory holding self-signed PEM
 * files, an ini file and error.log. It calls LoadCertificates and then LinkVhostCertificates, in
 * that order. It then compares the logged lines, with time stamps removed, and the kept sites and
 * SNI entries with expected values. Handshakes run in memory over a BIO pair, with no sockets.
 */
#include "server/worker/certificates.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/config/server_settings.h"
#include "server/log/error_log.h"
#include "server/worker/virtual_hosts.h"

namespace kovra {
namespace {

// A self-signed certificate (which also serves as its CA file) and its key, written as PEM files;
// the key is encrypted when a pass phrase is given.
void WriteCertificate(const std::string& cert_path, const std::string& key_path, const std::string& name,
                      const std::string& pass_phrase = "") {
  // A failed ASSERT here returns only from this helper; the test is still marked failed and goes
  // on with whatever files were written.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for 86400 seconds, so each certificate is good for one day from when the test
  // runs.
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  // Issuer equals subject, and the certificate is signed with its own key: it is self-signed,
  // which is why it can also serve as its own CA file.
  X509_set_issuer_name(cert, subject);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* file = fopen(cert_path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  PEM_write_X509(file, cert);
  fclose(file);
  file = fopen(key_path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  if (pass_phrase.empty()) {
    // With no cipher the key is written in clear, for sections that give no pass phrase.
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    // The pass phrase is passed as bytes with its length, so no password callback is asked; the
    // key can only be read back with the same phrase.
    PEM_write_PrivateKey(file, key, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(pass_phrase.data()),
                         static_cast<int>(pass_phrase.size()), nullptr, nullptr);
  }
  fclose(file);
  X509_free(cert);
  EVP_PKEY_free(key);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The whole file as raw bytes; a missing file yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines of error.log without their time stamps.
std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> messages;
  size_t start = 0;
  // Splits on CRLF; the last line may lack one, in which case it ends at the string's end and
  // start then passes size, ending the loop. An empty log gives no messages.
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    size_t mark = line.find(" - - ");
    // Everything up to and including the first " - - " is dropped (five characters, hence mark +
    // 5): "T - - [Worker] x" becomes "[Worker] x". A line without the mark is kept whole.
    messages.push_back(mark == std::string::npos ? line : line.substr(mark + 5));
    start = end + 2;
  }
  return messages;
}

// 2000 bytes; the case that uses it expects the key load to fail.
const std::string kLongPassPhrase(2000, 'p');

// A TLS 1.3 handshake in memory between a client offering session (may be null) and a connection of
// server_context, naming server_name; then the client takes the server's session tickets. The
// client's SSL (the caller shuts it down and frees it), or null when the handshake fails.
SSL* HandshakeInMemory(SSL_CTX* server_context, const char* server_name, SSL_SESSION* session) {
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  SSL* client = SSL_new(client_context);
  // Freeing the context right after SSL_new is fine: the SSL holds its own reference to it.
  SSL_CTX_free(client_context);
  SSL* server = SSL_new(server_context);
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  // A size of 0 asks for the default buffer size; what one side writes into its end, the other
  // reads from its own.
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  SSL_set_bio(client, client_end, client_end);
  // Each SSL takes ownership of its end, used for both reading and writing, and frees it with the
  // SSL.
  SSL_set_bio(server, server_end, server_end);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  SSL_set_tlsext_host_name(client, server_name);
  if (session != nullptr) SSL_set_session(client, session);
  bool client_done = false;
  bool server_done = false;
  // Each side advances as far as buffered data allows, and the two take turns; 20 rounds leave
  // room for any TLS 1.3 exchange. A side that has finished is not stepped again.
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    client_done = client_done || SSL_do_handshake(client) == 1;
    server_done = server_done || SSL_do_handshake(server) == 1;
  }
  char byte;
  // The read finds no application data and fails, which is expected; it still processes the
  // post-handshake messages.
  SSL_read(client, &byte, 1);  // takes the tickets the server sent after its handshake
  // The server side is freed in every case; only the client outlives this call.
  SSL_free(server);
  if (client_done && server_done) return client;
  SSL_free(client);
  return nullptr;
}

// The common name of the certificate the client was shown.
std::string PeerName(SSL* client) {
  // The get1 call adds a reference, hence the free below; no peer certificate gives an empty name.
  X509* peer = SSL_get1_peer_certificate(client);
  if (peer == nullptr) return "";
  char name[256] = "";
  // The name buffer holds at most 255 characters, so a longer common name is cut.
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
  X509_free(peer);
  return name;
}

class CertificatesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
    // passed; it returns null when no directory can be made.
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra_certificates_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    WriteCertificate(Path("a.pem"), Path("a.key"), "a.test");
    // b and long are written with encrypted keys, so loading them needs the right Key= value.
    WriteCertificate(Path("b.pem"), Path("b.key"), "b.test", "b pass");
    WriteCertificate(Path("c.pem"), Path("c.key"), "c.test");
    WriteCertificate(Path("long.pem"), Path("long.key"), "long.test", kLongPassPhrase);
    // The log goes into the temporary directory so that Logged() reads only what this test wrote.
    OpenErrorLog(Path("error.log"));
  }

  void TearDown() override {
    // The log is closed before its directory is removed.
    CloseErrorLog();
    std::error_code ignored;
    // The error_code overload reports failure instead of throwing, so cleanup never aborts the
    // test.
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A certificate section whose files are <name>.pem (chain and CA) and <key_file>.
  std::string Section(const std::string& section, const std::string& name, const std::string& pass_phrase = "",
                      const std::string& key_file = "") const {
    // Since the certificates are self-signed, CA names the same file as File. Key= carries the
    // pass phrase, and key_file swaps in another key. Example: Section("A", "a") gives "[A]", then
    // File and CA of <dir>/a.pem, Secret=<dir>/a.key and an empty Key=.
    return "[" + section + "]\r\nFile=" + Path(name + ".pem") + "\r\nCA=" + Path(name + ".pem") +
           "\r\nSecret=" + Path(key_file.empty() ? name + ".key" : key_file) + "\r\nKey=" + pass_phrase + "\r\n";
  }

  void WriteSettings(const std::string& text) const {
    // Binary mode keeps the CRLFs as given. The temporary stream is flushed and closed at the end
    // of the statement, so the file is complete before SettingsFile reads it.
    std::ofstream(Path("Kovra.ini"), std::ios::binary) << text;
  }

  platform::IniFile SettingsFile() const { return platform::IniFile::Read(Path("Kovra.ini")); }

  std::vector<std::string> Logged() const { return LogMessages(ReadFile(Path("error.log"))); }

  void AddSite(const std::string& host, bool use_ssl, const std::string& ssl_section) {
    VirtualHostConfig site;
    // The expected log lines below name a site as <host>.ini, for example secure.test.ini.
    site.ini_path = dir_ + "/Hosts/" + host + ".ini";
    site.host = host;
    site.use_ssl = use_ssl;
    site.ssl_section = ssl_section;
    sites_.push_back(std::move(site));
  }

  std::string dir_;
  std::vector<VirtualHostConfig> sites_;
  // One instance serves every case of a test, so each LoadCertificates call must replace what the
  // previous case loaded.
  TlsCertificates tls_;
};

TEST_F(CertificatesTest, LoadLogLines) {
  // A certificate that cannot be used is logged, never fatal: the sites that need it are left out
  // later, one by one.
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> log;
    bool has_default_context;
  };
  const std::string a = Section("A", "a");
  // Appended to each line about a left-out section whose sites fall back to the usable default A.
  const std::string served_with_a = "sites that name this section are served with the default certificate (section A).";
  const Case cases[] = {
      {"no SSL section", "[Settings]\r\n", {}, false},
      {"Default empty", "[SSL]\r\nCert=A\r\nDefault=\r\n" + a, {}, false},
      {"Cert empty", "[SSL]\r\nCert=\r\nDefault=A\r\n" + a, {}, false},
      {"sections without File, CA or Secret are left out",
       "[SSL]\r\nCert=NoFile,,NoCA,NoSecret,A\r\nDefault=A\r\n[NoFile]\r\nCA=x\r\nSecret=x\r\n"
       "[NoCA]\r\nFile=x\r\nSecret=x\r\n[NoSecret]\r\nFile=x\r\nCA=x\r\n" + a,
       {"[Worker] Error while loading SSL certificate: NoFile (File is empty); " + served_with_a,
        "[Worker] Error while loading SSL certificate:  (an empty name in [SSL] Cert).",
        "[Worker] Error while loading SSL certificate: NoCA (CA is empty); " + served_with_a,
        "[Worker] Error while loading SSL certificate: NoSecret (Secret is empty); " + served_with_a},
       true},
      {"no usable section", "[SSL]\r\nCert=Gone\r\nDefault=Gone\r\n",
       {"[Worker] Error while loading SSL certificate: Gone (the section is missing); "
        "sites that name this section are left out."},
       false},
      // The section line follows the default's, which decides what becomes of the section's sites.
      {"section left out, default unusable",
       "[SSL]\r\nCert=A,NoCA\r\nDefault=A\r\n" + Section("A", "a", "", "c.key") + "[NoCA]\r\nFile=x\r\nSecret=x\r\n",
       {"[Worker] Error while initializing SSL environment.",
        "[Worker] Error while loading SSL certificate: NoCA (CA is empty); sites that name this section are left out."},
       true},
      // The other certificates still serve their sites by name, over a context without a certificate.
      {"Default not among the accepted files", "[SSL]\r\nCert=A\r\nDefault=C\r\n" + a + Section("C", "c"),
       {"[Worker] Error while loading default SSL certificate."}, true},
      {"Default need not be listed in Cert", "[SSL]\r\nCert=A\r\nDefault=Same\r\n" + a + Section("Same", "a"), {},
       true},
      {"right pass phrase", "[SSL]\r\nCert=B\r\nDefault=B\r\n" + Section("B", "b", "b pass"), {}, true},
      {"wrong pass phrase", "[SSL]\r\nCert=B\r\nDefault=B\r\n" + Section("B", "b", "wrong"),
       {"[Worker] Error while initializing SSL environment."}, true},
      {"missing pass phrase", "[SSL]\r\nCert=B\r\nDefault=B\r\n" + Section("B", "b"),
       {"[Worker] Error while initializing SSL environment."}, true},
      // Longer than OpenSSL's pass phrase buffer: refused, never written past it.
      {"pass phrase too long", "[SSL]\r\nCert=L\r\nDefault=L\r\n" + Section("L", "long", kLongPassPhrase),
       {"[Worker] Error while initializing SSL environment."}, true},
      {"key of another certificate", "[SSL]\r\nCert=A\r\nDefault=A\r\n" + Section("A", "a", "", "c.key"),
       {"[Worker] Error while initializing SSL environment."}, true},
      {"every further context is tried",
       "[SSL]\r\nCert=A,Bad,Missing\r\nDefault=A\r\n" + a + Section("Bad", "b", "wrong") + Section("Missing", "none"),
       {"[Worker] Error while loading SSL-SNI certificate.", "[Worker] Error while loading SSL-SNI certificate."}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is removed and reopened, so each case compares only its own lines.
    std::filesystem::remove(Path("error.log"));
    OpenErrorLog(Path("error.log"));
    WriteSettings(c.settings);
    // Loading reports success even when sections fail; failures show only as log lines and in
    // which contexts exist.
    EXPECT_TRUE(tls_.LoadCertificates(SettingsFile()).ok());
    EXPECT_EQ(Logged(), c.log);
    EXPECT_EQ(tls_.DefaultTlsContext() != nullptr, c.has_default_context);
    // Every entry's Key must be cleared after loading, so no pass phrase stays in memory in the
    // entries.
    for (const CertificateEntry& entry : tls_.certificates()) EXPECT_EQ(entry.Key, "") << "pass phrase kept";
  }
  const std::string log = ReadFile(Path("error.log"));
  // Neither pass phrase used above appears anywhere in the log, across all the cases written to
  // it.
  EXPECT_EQ(log.find("b pass"), std::string::npos);
  EXPECT_EQ(log.find("wrong"), std::string::npos);
}

TEST_F(CertificatesTest, SitesWithoutTheirOwnCertificateGetOneLineEach) {
  struct Case {
    const char* name;
    std::string settings;
    std::string section;  // the HTTPS site's ssl_section
    bool kept;            // served (with its own certificate or the default one) or left out
    std::string reason;   // empty: no line, the site has its own certificate
  };
  const std::string a = Section("A", "a");
  const std::string ssl_a = "[SSL]\r\nCert=A\r\nDefault=A\r\n";
  const Case cases[] = {
      {"usable own certificate", ssl_a + a, "A", true, ""},
      {"Default section, not listed", "[SSL]\r\nCert=A\r\nDefault=Same\r\n" + a + Section("Same", "a"), "Same", true,
       ""},
      {"missing section, default usable", ssl_a + a, "Gone", true, "the section is missing"},
      {"not listed, default usable", ssl_a + a + Section("C", "c"), "C", true, "the section is not listed in [SSL] Cert"},
      {"listed in other capitals, default usable", ssl_a + a, "a", true, "[SSL] Cert lists it only as A, in other capitals"},
      {"left out, default usable", "[SSL]\r\nCert=A,NoCA\r\nDefault=A\r\n" + a + "[NoCA]\r\nFile=x\r\nCA=\r\nSecret=x\r\n",
       "NoCA", true, "CA is empty"},
      {"no SSL section", "", "A", false, "[SSL] Cert is empty"},
      {"Default empty", "[SSL]\r\nCert=A\r\n" + a, "A", false, "[SSL] Default is empty"},
      {"section missing", "[SSL]\r\nCert=Shop\r\nDefault=Shop\r\n", "Shop", false, "the section is missing"},
      {"CA empty", "[SSL]\r\nCert=A\r\nDefault=A\r\n[A]\r\nFile=" + Path("a.pem") + "\r\nSecret=" + Path("a.key") +
       "\r\n", "A", false, "CA is empty"},
      {"not listed, default broken", "[SSL]\r\nCert=A\r\nDefault=A\r\n" + Section("A", "b", "wrong") + Section("C", "c"),
       "C", false, "the section is not listed in [SSL] Cert, and no default certificate is usable"},
      {"wrong pass phrase", ssl_a + Section("A", "b", "wrong"), "A", false,
       "private key " + Path("b.key") + " cannot be loaded: bad decrypt"},
      {"deleted certificate file", ssl_a + "[A]\r\nFile=" + Path("gone.pem") + "\r\nCA=" + Path("a.pem") +
       "\r\nSecret=" + Path("a.key") + "\r\n", "A", false,
       "certificate file " + Path("gone.pem") + " cannot be loaded: No such file or directory"},
      {"key of another certificate", ssl_a + Section("A", "a", "", "c.key"), "A", false,
       "private key " + Path("c.key") + " does not belong to the certificate"},
      {"further certificate broken, default usable", "[SSL]\r\nCert=A,B\r\nDefault=A\r\n" + a + Section("B", "b"),
       "B", false, "private key " + Path("b.key") + " cannot be loaded: bad decrypt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    // Certificates load before the log is reset, so only the lines written while linking are
    // compared.
    ASSERT_TRUE(tls_.LoadCertificates(SettingsFile()).ok());
    std::filesystem::remove(Path("error.log"));
    OpenErrorLog(Path("error.log"));
    sites_.clear();
    AddSite("plain.test", false, "");
    // A plain site and an HTTPS site: the plain one is never removed and never gets an SNI entry.
    AddSite("secure.test", true, c.section);
    tls_.LinkVhostCertificates(SettingsFile(), sites_);
    // For example, the case "missing section, default usable" expects "secure.test.ini,
    // certificate section Gone: the section is missing".
    const std::string site = "secure.test.ini, certificate section " + c.section + ": " + c.reason;
    if (c.kept) {
      const std::vector<std::string> lines = {"[Vhosts] Warning in vhost: " + site +
                                              "; the default certificate (section A) is used in its place."};
      // An empty reason means the site has its own certificate, and nothing is logged for it.
      EXPECT_EQ(Logged(), c.reason.empty() ? std::vector<std::string>{} : lines);
      ASSERT_EQ(sites_.size(), 2u);
      ASSERT_EQ(tls_.sni_entries().size(), 1u);
      EXPECT_EQ(tls_.sni_entries()[0].context_index, 0) << "own or default certificate, both context 0 here";
    } else {
      // A site with neither its own certificate nor a usable default gets one error line, is
      // removed from sites_, and has no SNI entry.
      EXPECT_EQ(Logged(), std::vector<std::string>{"[Vhosts] Error while loading vhost: " + site + "."});
      ASSERT_EQ(sites_.size(), 1u);
      EXPECT_EQ(sites_[0].host, "plain.test");
      EXPECT_EQ(tls_.sni_entries().size(), 0u);
    }
  }
}

TEST_F(CertificatesTest, BrokenDefaultLeavesTheOtherCertificatesServingByName) {
  // Default A pairs a.pem with c.key, so the default cannot serve; B uses its right pass phrase.
  WriteSettings("[SSL]\r\nCert=A,B\r\nDefault=A\r\n" + Section("A", "a", "", "c.key") + Section("B", "b", "b pass"));
  ASSERT_TRUE(tls_.LoadCertificates(SettingsFile()).ok());
  AddSite("a.test", true, "A");
  AddSite("b.test", true, "B");
  tls_.LinkVhostCertificates(SettingsFile(), sites_);
  // a.test, which names the broken default's section, is left out; b.test stays.
  ASSERT_EQ(sites_.size(), 1u);
  EXPECT_EQ(sites_[0].host, "b.test");
  // b.test gets context 1, B's own, while any other name falls to context 0.
  EXPECT_EQ(tls_.SelectSniCertificate("b.test"), 1);
  ASSERT_NE(tls_.DefaultTlsContext(), nullptr);
  // The default context still exists, with no certificate, and keeps the TLS 1.2 minimum.
  EXPECT_EQ(SSL_CTX_get0_certificate(tls_.DefaultTlsContext()), nullptr) << "no site's certificate for unknown names";
  EXPECT_EQ(SSL_CTX_get_min_proto_version(tls_.DefaultTlsContext()), TLS1_2_VERSION);
}

TEST_F(CertificatesTest, ContextsAndSniSelection) {
  // Two sections share a.pem: the later one (Same) is the default, the earlier one is a further context.
  WriteSettings("[SSL]\r\nCert=A,B,Same,C\r\nDefault=A\r\n" + Section("A", "a") + Section("B", "b", "b pass") +
                Section("Same", "a") + Section("C", "c"));
  ASSERT_TRUE(tls_.LoadCertificates(SettingsFile()).ok());
  std::vector<std::pair<std::string, int32_t>> indexes;
  for (const CertificateEntry& entry : tls_.certificates()) indexes.emplace_back(entry.section, entry.context_index);
  // Context 0 is the default, and the other sections count from 1 in Cert order, skipping the
  // default: A 1, B 2, Same 0, C 3.
  const std::vector<std::pair<std::string, int32_t>> expected = {{"A", 1}, {"B", 2}, {"Same", 0}, {"C", 3}};
  EXPECT_EQ(indexes, expected);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(tls_.DefaultTlsContext()), TLS1_2_VERSION);

  AddSite("b.test", true, "B");
  AddSite("plain.test", false, "C");  // no TLS: not in the SNI list
  AddSite("c.test", true, "C");
  AddSite("c-lower.test", true, "c");     // section names compare with case
  AddSite("missing.test", true, "Gone");  // not in Cert: default
  AddSite("b.test", true, "C");           // a later site with the same host never wins
  tls_.LinkVhostCertificates(SettingsFile(), sites_);
  // All six sites are kept; plain.test uses no TLS, so five get SNI entries.
  ASSERT_EQ(sites_.size(), 6u);
  ASSERT_EQ(tls_.sni_entries().size(), 5u);

  // b.test gets 2, from its first site. C.TEST and c-lower.test get 0, as do missing, plain,
  // unknown and empty names.
  const std::pair<const char*, int32_t> selections[] = {
      {"b.test", 2}, {"c.test", 3}, {"C.TEST", 0}, {"c-lower.test", 0}, {"missing.test", 0},
      {"plain.test", 0}, {"unknown.test", 0}, {"", 0},
  };
  for (const auto& [name, index] : selections) EXPECT_EQ(tls_.SelectSniCertificate(name), index) << name;
}

TEST_F(CertificatesTest, EveryLaneServesTheSameCertificatesAndResumesTheOthersSessions) {
  WriteSettings("[SSL]\r\nCert=A,B\r\nDefault=A\r\n" + Section("A", "a") + Section("B", "b", "b pass"));
  // The 3 asks for three default contexts, called lanes here.
  ASSERT_TRUE(tls_.LoadCertificates(SettingsFile(), 3).ok());
  AddSite("b.test", true, "B");
  tls_.LinkVhostCertificates(SettingsFile(), sites_);
  const std::vector<SSL_CTX*> lanes = tls_.DefaultTlsContexts();
  ASSERT_EQ(lanes.size(), 3u);
  // The first lane is the context that DefaultTlsContext returns.
  EXPECT_EQ(lanes.front(), tls_.DefaultTlsContext());
  // By name and by default, one client goes from lane to lane, each handshake offering the ticket of
  // the one before, made on another lane.
  for (const char* name : {"b.test", "other.test"}) {
    SSL_SESSION* session = nullptr;
    for (size_t lane = 0; lane < lanes.size(); ++lane) {
      SSL* client = HandshakeInMemory(lanes[lane], name, session);
      ASSERT_NE(client, nullptr) << name << ", lane " << lane;
      // b.test is shown b's certificate; every other name is shown the default section A's, whose
      // common name is a.test.
      EXPECT_EQ(PeerName(client), std::string(name) == "b.test" ? "b.test" : "a.test") << name << ", lane " << lane;
      // The first handshake offers no session and must be full; each later one must resume a
      // ticket that another lane issued.
      EXPECT_EQ(SSL_session_reused(client) == 1, session != nullptr) << name << ", lane " << lane;
      // SSL_SESSION_free does nothing on null, which covers the first lane.
      SSL_SESSION_free(session);
      // The get1 call keeps a reference to the session after the client is freed, for the next
      // lane's handshake.
      session = SSL_get1_session(client);
      SSL_shutdown(client);  // a client freed without its close marks its session not resumable
      SSL_free(client);
    }
    SSL_SESSION_free(session);
  }
}

}  // namespace
}  // namespace kovra
