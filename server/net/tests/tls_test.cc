/*
 * Tests HttpServer over TLS, using a self-signed server context and a blocking OpenSSL client. A
 * RecordingListener answers each request from on_message_complete with Send, then either resumes
 * reading or releases the connection. The tests cover one connection that gets memory and file
 * bodies, pipelined answers while the client does not read followed by an idle pause, and a
 * plain-text client whose handshake fails.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "server/net/http_server.h"
#include "server/net/tests/net_test_support.h"

namespace kovra::net {
namespace {

using testing::Answer;
using testing::ConnectTo;
using testing::HeadStart;
using testing::RangeOf;
using testing::RecordingListener;
using testing::TemporaryFolder;
using testing::WriteFileOfSize;

// A server context with a self-signed certificate made on the spot.
SSL_CTX* MakeServerContext() {
  // The key is an EC P-256 key. Version 2 is X.509 v3, and the certificate is valid from now for
  // 3600 seconds.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  // Issuer and subject are the same name and the certificate is signed with its own key, so it is
  // self-signed.
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, key);
  // The context keeps its own references to the certificate and the key, so the local ones are
  // freed here.
  X509_free(certificate);
  EVP_PKEY_free(key);
  return context;
}

// A blocking TLS client on one connection.
class TlsClient {
 public:
  // The certificate is self-signed, so verification is turned off. The handshake runs in the
  // constructor, and connected() reports whether SSL_connect returned 1.
  explicit TlsClient(uint16_t port, int receive_buffer = 0) : context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    fd_ = ConnectTo(port, receive_buffer);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  // The SSL object is freed before the context it was made from, and the socket is closed last.
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
  }
  bool connected() const { return connected_; }

  bool Write(std::string_view bytes) { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }

  std::string ReadResponse() {
    std::string data;
    char byte;
    // The head is read one byte at a time, so no bytes of the next pipelined response are taken.
    while (data.find("\r\n\r\n") == std::string::npos) {
      if (SSL_read(ssl_, &byte, 1) <= 0) return data;
      data.push_back(byte);
    }
    size_t field = data.find("Content-Length: ");
    size_t wanted = data.size();
    // At this point data holds only the head, so wanted is the head's size plus Content-Length;
    // with "Content-Length: 13" the loop stops 13 bytes after the blank line.
    if (field != std::string::npos) wanted += std::strtoull(data.c_str() + field + 16, nullptr, 10);
    std::string buffer(64 * 1024, '\0');
    while (data.size() < wanted) {
      // Each read is capped at the bytes still missing, so it never reaches into the following
      // response.
      int count = SSL_read(ssl_, buffer.data(), static_cast<int>(std::min(buffer.size(), wanted - data.size())));
      if (count <= 0) break;
      data.append(buffer.data(), static_cast<size_t>(count));
    }
    return data;
  }

  // True when the server ended the session (close_notify or end of stream).
  bool ReadUntilClosed() {
    char buffer[4096];
    for (;;) {
      int count = SSL_read(ssl_, buffer, sizeof buffer);
      if (count > 0) continue;
      // ZERO_RETURN means a close_notify, SYSCALL an end of stream without one, and SSL a failed
      // record; each of them counts as the session ending.
      int error = SSL_get_error(ssl_, count);
      return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL;
    }
  }

 private:
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

TEST(TlsServerTest, RoundTripWithHandshakeEventAndFileBody) {
  TemporaryFolder folder;
  std::string path = folder.path() + "/file";
  std::string content = WriteFileOfSize(path, 3 * 1024 * 1024 + 5);
  RecordingListener listener;
  // /file is answered with a FileRange over the whole file and any other path with "secure
  // <path>". The connection is kept only while the request allows keep-alive.
  listener.on_message_complete = [&](HttpServer& server, ConnId id) {
    const std::shared_ptr<const Request> request = listener.HandedRequest(id);
    if (request->path == "/file") {
      server.Send(id, Answer(200, "OK", {}, RangeOf(path, 0, static_cast<int64_t>(content.size()))));
    } else {
      std::string body = "secure " + request->path;
      server.Send(id, Answer(200, "OK", {}, std::move(body)));
    }
    if (request->keep_alive) {
      server.ResumeReading(id);
    } else {
      server.Release(id);
    }
  };
  SSL_CTX* context = MakeServerContext();
  HttpServerOptions options;
  options.tls_contexts = {context};
  auto server = std::make_unique<HttpServer>(listener, options);
  SSL_CTX_free(context);  // the server holds its own reference
  ASSERT_TRUE(server->Start("127.0.0.1", 0).ok());
  EXPECT_TRUE(server->IsTls());
  {
    TlsClient client(server->GetListenPort());
    ASSERT_TRUE(client.connected());
    // The handshake event must arrive before any request is sent.
    EXPECT_TRUE(listener.WaitForCount("handshake", 1));
    ASSERT_TRUE(client.Write("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
    // 13 is the length of "secure /hello".
    EXPECT_EQ(client.ReadResponse(), HeadStart("200 OK") + "Content-Length: 13\r\n\r\nsecure /hello");
    ASSERT_TRUE(client.Write("GET /file HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string response = client.ReadResponse();
    std::string head = HeadStart("200 OK") + "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
    // EXPECT_TRUE is used so that a mismatch does not print the multi-megabyte strings.
    EXPECT_TRUE(response == head + content);
    ASSERT_TRUE(client.Write("GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse(), HeadStart("200 OK") + "Content-Length: 12\r\n\r\nsecure /last");
    // "Connection: close" leads to Release, after which the server ends the TLS session.
    EXPECT_TRUE(client.ReadUntilClosed());
  }
  EXPECT_TRUE(listener.WaitForCount("close", 1));
  server.reset();
  // Destroying the server does not add a second close event for the connection that was already
  // closed.
  EXPECT_EQ(listener.Count("close"), 1u);
}

// Heads with bodies below, at and above one record's size, pipelined in one write and answered while
// the client does not read (so writes wait for room halfway), then one more request after the
// connection has sat idle long enough for its buffers to be let go.
TEST(TlsServerTest, PipelinedAnswersOfEverySizeThenAnIdlePause) {
  RecordingListener listener;
  listener.on_message_complete = [&](HttpServer& server, ConnId id) {
    std::string path = listener.HandedRequest(id)->path;
    // The size comes from the digits after the slash. Byte i is 'a' + (i*7 + size) % 26, so for
    // size 1 the byte is 'b', and the expected lambda rebuilds the same body.
    size_t size = std::strtoull(path.c_str() + 1, nullptr, 10);
    auto body = std::make_shared<std::string>(size, '\0');
    for (size_t i = 0; i < size; ++i) (*body)[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    server.Send(id, Answer(200, "OK", {{"X-Size", path}}, body));
    server.ResumeReading(id);
  };
  SSL_CTX* context = MakeServerContext();
  HttpServerOptions options;
  options.tls_contexts = {context};
  options.release_delay = std::chrono::milliseconds(40);  // sweeps every few milliseconds
  HttpServer server(listener, options);
  SSL_CTX_free(context);
  ASSERT_TRUE(server.Start("127.0.0.1", 0).ok());
  // A 16 KiB client receive buffer makes unread answers back up sooner.
  TlsClient client(server.GetListenPort(), 16 * 1024);
  ASSERT_TRUE(client.connected());
  auto expected = [](size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    return HeadStart("200 OK") + "X-Size: /" + std::to_string(size) + "\r\nContent-Length: " + std::to_string(size) +
           "\r\n\r\n" + body;
  };
  // Each batch is more than the socket buffers hold; the second has only answers that leave as one
  // record each, so some of those wait for room.
  const std::vector<std::pair<std::vector<size_t>, int>> batches = {
      {{0, 1, 1000, 16300, 16384, 16385, 40000, 70000}, 40}, {{1000, 16300}, 500}};
  for (const auto& [sizes, kRounds] : batches) {
    std::string requests;
    for (int round = 0; round < kRounds; ++round) {
      for (size_t size : sizes) requests += "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    }
    ASSERT_TRUE(client.Write(requests));
    // The client waits before reading, so the server fills the socket buffers and must wait for
    // room.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int round = 0; round < kRounds; ++round) {
      // ASSERT stops at the first mismatch, because every later response would be out of step.
      for (size_t size : sizes) ASSERT_TRUE(client.ReadResponse() == expected(size)) << "size " << size;
    }
  }
  // 150 ms of idle time is well past the 40 ms release_delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(client.Write("GET /20000 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(client.ReadResponse() == expected(20000));
  // No close event means the connection outlived both the blocked writes and the idle release.
  EXPECT_EQ(listener.Count("close"), 0u);
}

TEST(TlsServerTest, FailedHandshakeClosesWithoutHandshakeEvent) {
  RecordingListener listener;
  SSL_CTX* context = MakeServerContext();
  HttpServerOptions options;
  options.tls_contexts = {context};
  HttpServer server(listener, options);
  SSL_CTX_free(context);
  ASSERT_TRUE(server.Start("127.0.0.1", 0).ok());
  int client = ConnectTo(server.GetListenPort());
  ASSERT_TRUE(testing::SendAll(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));  // plain text to a TLS port
  // ReadUntilClosed is true on an end of stream or a reset, not on the receive time-out.
  EXPECT_TRUE(testing::ReadUntilClosed(client));
  EXPECT_TRUE(listener.WaitForCount("close", 1));
  EXPECT_EQ(listener.Count("handshake"), 0u);
  ::close(client);
}

}  // namespace
}  // namespace kovra::net
