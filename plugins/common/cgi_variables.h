// The CGI/1.1 variables of one request, shared by the FastCGI client (as PARAMS) and the CGI runner
// (as the program's environment).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins {

// A request's variables as the host hands them over in one call (support code 7), each whole: read
// by name, or in the host's order. Owns the set's bytes; one request, one thread. Not copied or moved,
// since its entries point into its own bytes.
class RequestVariables {
 public:
  struct Entry {
    std::string_view name;
    std::string_view value;
  };

  // Asks the host (a second time when the set outgrows the first buffer). A connection that has gone
  // gives no variables, so every value reads empty.
  RequestVariables(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id);
  // A set in the host's layout. Entries without "=" are skipped; a set without its last NUL ends
  // where its bytes do.
  explicit RequestVariables(std::string set);
  // Leaves its storage to the next request of this thread.
  ~RequestVariables();
  RequestVariables(const RequestVariables&) = delete;
  RequestVariables& operator=(const RequestVariables&) = delete;

  // The value of the first entry of that name; empty when there is none.
  std::string_view Value(std::string_view name) const;
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  void Split(std::string_view set);

  std::string buffer_;  // the set is its first bytes; kept whole between requests (no refill)
  std::vector<Entry> entries_;
};

// The fixed entries after the header entries; constant: sent as it stands, even where the host's
// variable of that name says the same; nullptr: the host's variable of the same name.
struct FixedCgiVariable {
  std::string_view name;
  const char* constant;
};
inline constexpr FixedCgiVariable kFixedCgiVariables[] = {
    {"SERVER_SOFTWARE", nullptr}, {"SERVER_PORT", nullptr},      {"GATEWAY_INTERFACE", "CGI/1.1"},
    {"CONTENT_TYPE", nullptr},    {"CONTENT_LENGTH", nullptr},   {"SCRIPT_NAME", nullptr},
    {"SCRIPT_FILENAME", nullptr}, {"REQUEST_METHOD", nullptr},   {"SERVER_PROTOCOL", "HTTP/1.1"},
    {"QUERY_STRING", nullptr},    {"REDIRECT_STATUS", "200"},    {"REMOTE_ADDR", nullptr},
    {"REMOTE_HOST", nullptr},     {"DOCUMENT_ROOT", nullptr},    {"SERVER_ADMIN", nullptr},
    {"REMOTE_PORT", nullptr},     {"LOCAL_ADDR", nullptr},       {"SERVER_ADDR", nullptr},
    {"PATH_TRANSLATED", nullptr}, {"REQUEST_URI", nullptr},      {"HTTPS", nullptr},
};

// Calls visit(name, value) for each CGI variable of the request, in the order BuildCgiVariables
// gives (which is made with it), without building an entry text: a caller that encodes the
// variables writes them straight from the set.
template <typename Visit>
void ForEachCgiVariable(const RequestVariables& variables, Visit&& visit) {
  constexpr std::string_view kHeaderPrefix = "HTTP_";
  constexpr std::string_view kProxyHeaderName = "HTTP_PROXY";
  visit(std::string_view("SERVER_NAME"), variables.Value("SERVER_NAME"));
  for (const RequestVariables::Entry& entry : variables.Entries()) {
    if (!entry.name.starts_with(kHeaderPrefix) || entry.name == kProxyHeaderName) continue;
    visit(entry.name, entry.value);
  }
  for (const FixedCgiVariable& fixed : kFixedCgiVariables) {
    visit(fixed.name, fixed.constant != nullptr ? std::string_view(fixed.constant) : variables.Value(fixed.name));
  }
}

// Ordered entries, each the variable's name, "=" and its value. Owned by the caller; one request.
using CgiVariableList = std::vector<std::string>;

// SERVER_NAME, then one entry per header entry of the set (those whose names begin with "HTTP_", in
// the set's order, values whole), then the 21 further fixed entries. A variable the set lacks has an
// empty value and its entry stays. A client's Proxy header gives no entry: HTTP_PROXY would point the
// program's own outgoing requests at the client's choice. Cannot fail.
CgiVariableList BuildCgiVariables(const RequestVariables& variables);

}  // namespace kovra::plugins
