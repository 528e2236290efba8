// Test support for the site windows: a temporary installation folder copied from the built
// installation tree (KOVRA_DIST_DIR), files read and written in it, and a raw HTTP exchange.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kovra::manager::testing {

class TempInstallation {
 public:
  // Copies the programs, plug-ins, configuration and web root of the installation tree (when
  // with_programs) or makes empty Config and Hosts folders; Hosts starts empty either way.
  explicit TempInstallation(bool with_programs = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra-manager-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    chmod(root_.c_str(), 0755);  // a worker started as root serves as www-data, which must reach its files
    namespace fs = std::filesystem;
    const char* dist = std::getenv("KOVRA_DIST_DIR");
    if (with_programs && dist != nullptr) {
      for (const char* name : {"Kovra", "Plugins", "Config", "WebRoot"}) {
        fs::copy(fs::path(dist) / name, fs::path(root_) / name, fs::copy_options::recursive);
      }
    }
    for (const char* name : {"Config", "Hosts", "WebRoot", "WebLogs", "WebCache", "UploadTemp"}) {
      fs::create_directories(fs::path(root_) / name);
    }
  }
  ~TempInstallation() { std::filesystem::remove_all(root_); }
  TempInstallation(const TempInstallation&) = delete;
  TempInstallation& operator=(const TempInstallation&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  void Write(const std::string& relative, const std::string& bytes) const {
    std::ofstream(Path(relative), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  bool Exists(const std::string& relative) const { return std::filesystem::exists(Path(relative)); }

 private:
  std::string root_;
};

// A port of the loopback interface that was free a moment ago.
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Sends one "GET path HTTP/1.0" with the Host header to 127.0.0.1:port and returns everything the
// server answered before it closed; "" when no connection could be made.
inline std::string HttpGet(int port, const std::string& host, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t got; (got = recv(fd, buffer, sizeof(buffer), 0)) > 0;) answer.append(buffer, got);
    }
  }
  close(fd);
  return answer;
}

}  // namespace kovra::manager::testing
