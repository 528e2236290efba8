// Kovra_FPM, the plug-in named "FastCGI 进程池": for each application of Plugins/Kovra_FPM.ini it
// opens one listening TCP socket and keeps numberofprocess copies of the application's program
// running on it for the life of the worker, each restarted 100 ms after it ends; a program that fails
// during its start-up, or cannot be started at all, is tried again after a pause that grows from 1 s
// to 60 s, with one error.log line per pause. Each port stays bound for the worker's life; while no
// copy of its application runs, the pool answers its connections itself by closing them at once
// (ApplicationListener). The programs' error output goes to error.log. It answers no request itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "platform/unique_fd.h"
#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins::pool {

// One application of the file, kept for the worker's life once its socket listens.
struct ApplicationPool {
  std::string name;
  std::string process;  // the program's command line
  int32_t numberofprocess = 5;
  std::string ip = "127.0.0.1";
  int32_t port = 9000;
  platform::UniqueFd listen_socket;  // open for the worker's life once the pool runs
};

// A number as atoi reads it: leading blanks, an optional sign, the digits up to the first other
// character; no digits read as 0. Clamped to 32 bits.
int32_t ReadLeadingInteger(std::string_view text);

// The text that follows "An Error occurred at bind()." in the line about pool's port: the address,
// the port and the system's text for error_number (for example "127.0.0.1:9000: Address already in
// use"); an ip that is no dotted IPv4 address is named as written.
std::string BindFailureDetail(const ApplicationPool& pool, int error_number);

// How OpenApplicationPools meets a port that is taken for now (an earlier worker's programs may still
// hold it): report is told once per application, with the reason of the first failure, and the bind
// is tried again after pause, which doubles from 100 ms up to 5 s and repeats that for as long as it
// takes.
struct BindRetry {
  std::function<void(const std::string& message)> report;
  std::function<void(std::chrono::milliseconds)> pause;  // empty: the calling thread sleeps
};

// The applications of the file at config_path with their sockets bound and listening, in list
// order; returns once every application listens, however many tries that takes. A bind that can
// never succeed (an ip that is no dotted IPv4 address, an address an earlier application of the file
// already has) and a missing process stop the setup instead: every socket already opened is closed
// again, no pool is given back and stop_message says why (for a bind, with the address and the
// reason); an empty applications value stops with its own message.
struct PoolSetup {
  std::vector<ApplicationPool> pools;
  std::string stop_message;  // empty: every application listens
};
PoolSetup OpenApplicationPools(const std::string& config_path, const BindRetry& retry);

// Kovra_GetPluginDesc: "FastCGI 进程池", "2.3", the author and the description.
void GetFpmPluginDesc(const char** name, const char** version, const char** author, const char** description);

// Kovra_InitPlugin: the start-up pattern, the account programs run under, then the pool thread
// (RunApplicationPools) is started. 1 keeps the plug-in, 0 refuses it.
int32_t InitFpmPlugin(int32_t host_version, HostSupportFunctionProc host_support);

// Kovra_PluginProc: a 500 page pointing to the FastCGI plug-in. Result 0.
int32_t FpmPluginProc(PluginRequestBlock* block);

}  // namespace kovra::plugins::pool
