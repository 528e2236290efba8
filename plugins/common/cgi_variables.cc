#include "plugins/common/cgi_variables.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "plugins/common/plugin_glue.h"

namespace kovra::plugins {
namespace {

// The fixed entries after the header entries, in order. A constant entry is sent as it stands, even
// where the host's variable of that name says the same.
struct FixedEntry {
  const char* name;
  const char* constant;  // nullptr: the host's variable of the same name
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

constexpr std::string_view kHeaderPrefix = "HTTP_";
constexpr std::string_view kProxyHeaderName = "HTTP_PROXY";

std::string MakeEntry(std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).push_back('=');
  entry.append(value);
  return entry;
}

}  // namespace

RequestVariables::RequestVariables(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id) {
  GetVariableSet(server_support, server, conn_id, set_);
  Split();
}

RequestVariables::RequestVariables(std::string set) : set_(std::move(set)) { Split(); }

void RequestVariables::Split() {
  entries_.reserve(48);
  std::string_view rest = set_;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.empty()) break;  // the NUL after the last entry
    const size_t equals = entry.find('=');
    if (equals != std::string_view::npos) entries_.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

std::string_view RequestVariables::Value(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (entry.name == name) return entry.value;
  }
  return {};
}

CgiVariableList BuildCgiVariables(const RequestVariables& variables) {
  CgiVariableList list;
  list.reserve(variables.Entries().size() + std::size(kFixedEntries));
  list.push_back(MakeEntry("SERVER_NAME", variables.Value("SERVER_NAME")));
  for (const RequestVariables::Entry& entry : variables.Entries()) {
    if (entry.name.substr(0, kHeaderPrefix.size()) != kHeaderPrefix || entry.name == kProxyHeaderName) continue;
    list.push_back(MakeEntry(entry.name, entry.value));
  }
  for (const FixedEntry& fixed : kFixedEntries) {
    const std::string_view value = fixed.constant != nullptr ? std::string_view(fixed.constant) : variables.Value(fixed.name);
    list.push_back(MakeEntry(fixed.name, value));
  }
  return list;
}

}  // namespace kovra::plugins
