#include "plugins/common/cgi_variables.h"

#include <iterator>
#include <string_view>

#include "platform/text_rules.h"
#include "plugins/common/plugin_glue.h"

namespace kovra::plugins {
namespace {

// The fixed entries after the header entries, in order. A constant entry is sent as it stands and
// never asked of the host.
struct FixedEntry {
  const char* name;
  const char* constant;  // nullptr: the server variable of the same name
};

constexpr FixedEntry kFixedEntries[] = {
    {"SERVER_SOFTWARE", nullptr}, {"SERVER_PORT", nullptr},      {"GATEWAY_INTERFACE", "CGI/1.1"},
    {"CONTENT_TYPE", nullptr},    {"CONTENT_LENGTH", nullptr},   {"SCRIPT_NAME", nullptr},
    {"SCRIPT_FILENAME", nullptr}, {"REQUEST_METHOD", nullptr},   {"SERVER_PROTOCOL", "HTTP/1.1"},
    {"QUERY_STRING", nullptr},    {"REDIRECT_STATUS", "200"},    {"REMOTE_ADDR", nullptr},
    {"REMOTE_HOST", nullptr},     {"DOCUMENT_ROOT", nullptr},    {"SERVER_ADMIN", nullptr},
    {"REMOTE_PORT", nullptr},     {"LOCAL_ADDR", nullptr},       {"SERVER_ADDR", nullptr},
    {"PATH_TRANSLATED", nullptr}, {"REQUEST_URI", nullptr},      {"HTTPS", nullptr},
};

constexpr std::string_view kProxyHeaderName = "HTTP_PROXY";

std::string MakeEntry(std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).push_back('=');
  entry.append(value);
  return entry;
}

void AppendHeaderEntries(std::string_view all_http, CgiVariableList& list) {
  platform::ForEachCrLfLine(all_http, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    if (name == kProxyHeaderName) return;
    list.push_back(MakeEntry(name, line.substr(colon + 1)));
  });
}

}  // namespace

CgiVariableList BuildCgiVariables(HostGetServerVariableProc get_server_variable, uintptr_t server,
                                  uintptr_t conn_id) {
  CgiVariableList list;
  list.reserve(std::size(kFixedEntries) + 24);
  char buffer[kServerVariableBufferSize];  // each value is copied into its entry before the next fetch
  auto fetch = [&](const char* name) { return ReadServerVariable(get_server_variable, server, conn_id, name, buffer); };
  list.push_back(MakeEntry("SERVER_NAME", fetch("SERVER_NAME")));
  AppendHeaderEntries(fetch("ALL_HTTP"), list);
  for (const FixedEntry& fixed : kFixedEntries) {
    const std::string_view value = fixed.constant != nullptr ? std::string_view(fixed.constant) : fetch(fixed.name);
    list.push_back(MakeEntry(fixed.name, value));
  }
  return list;
}

}  // namespace kovra::plugins
