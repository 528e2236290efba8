// Test support: a temporary copy of the built installation tree (KOVRA_DIST_DIR) with one site on a
// free loopback port, and the real worker serving it. Shared by the core tests and the window tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process_supervision.h"

namespace kovra::manager::testing {

// A loopback port that was free a moment ago.
inline int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

// A connected client socket to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  return s;
}

class RealWorkerInstallation {
 public:
  // Empty (Ready() false) when KOVRA_DIST_DIR is unset or holds no Kovra.
  RealWorkerInstallation() {
    const char* dist = std::getenv("KOVRA_DIST_DIR");
    if (dist == nullptr || !std::filesystem::exists(std::filesystem::path(dist) / "Kovra")) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra-manager-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    chmod(root_.c_str(), 0755);  // a worker started as root serves as www-data, which must reach its files
    namespace fs = std::filesystem;
    for (const fs::directory_entry& entry : fs::directory_iterator(dist)) {
      const std::string name = entry.path().filename().string();
      if (name == "error.log") continue;
      if (name == "WebLogs" || name == "WebCache" || name == "UploadTemp") {
        fs::create_directory(root_ / name);
      } else {
        fs::copy(entry.path(), root_ / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      }
    }
    for (const fs::directory_entry& site : fs::directory_iterator(root_ / "Hosts")) fs::remove(site.path());
    port_ = FreeLoopbackPort();
    WriteFile("Hosts/Test.ini",
              "[VirtualHost]\r\nhost=127.0.0.1\r\nport=" + std::to_string(port_) + "\r\ndoc_root=" +
                  (root_ / "site").string() +
                  "\r\ndefault_pages=index.html\r\nrun_level=static\r\nuse_ssl=0\r\nssl_section=\r\n");
    std::filesystem::create_directories(root_ / "site");
  }
  ~RealWorkerInstallation() {
    if (worker_.IsStarted()) {
      platform::IgnoreFailure(worker_.Signal(SIGTERM));  // it may have ended already; Collect reaps it
      worker_.Collect();
    }
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  RealWorkerInstallation(const RealWorkerInstallation&) = delete;
  RealWorkerInstallation& operator=(const RealWorkerInstallation&) = delete;

  bool Ready() const { return !root_.empty(); }
  int Port() const { return port_; }
  std::string Root() const { return root_.string(); }
  std::string SiteAddress() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t WorkerProcessId() const { return worker_.Id(); }

  // Writes bytes to a file under the installation (folders created).
  void WriteFile(const std::string& relative, const std::string& bytes) {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Starts "Kovra /worker" and waits until the site's port answers; false when it never does.
  bool StartWorker() {
    platform::ChildOptions options;
    options.new_session = true;
    options.working_directory = root_.string();
    if (!worker_.Start({(root_ / "Kovra").string(), "/worker"}, options).ok()) return false;
    for (int attempt = 0; attempt < 300; ++attempt) {
      const int s = ConnectLoopback(port_);
      if (s >= 0) {
        close(s);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::filesystem::path root_;
  int port_ = 0;
  platform::ChildProcess worker_;
};

}  // namespace kovra::manager::testing
