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
  RequestVariables(const RequestVariables&) = delete;
  RequestVariables& operator=(const RequestVariables&) = delete;

  // The value of the first entry of that name; empty when there is none.
  std::string_view Value(std::string_view name) const;
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  void Split();

  std::string set_;
  std::vector<Entry> entries_;
};

// Ordered entries, each the variable's name, "=" and its value. Owned by the caller; one request.
using CgiVariableList = std::vector<std::string>;

// SERVER_NAME, then one entry per header entry of the set (those whose names begin with "HTTP_", in
// the set's order, values whole), then the 21 further fixed entries. A variable the set lacks has an
// empty value and its entry stays. A client's Proxy header gives no entry: HTTP_PROXY would point the
// program's own outgoing requests at the client's choice. Cannot fail.
CgiVariableList BuildCgiVariables(const RequestVariables& variables);

}  // namespace kovra::plugins
