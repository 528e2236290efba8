#include "plugins/common/cgi_variables.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "plugins/common/plugin_glue.h"

namespace kovra::plugins {
namespace {

std::string MakeEntry(std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).push_back('=');
  entry.append(value);
  return entry;
}

// The storage of the last request's variables on this thread, taken by the next: the set's buffer
// is filled without being cleared first, and the entry list keeps its room.
struct SpareStorage {
  std::string buffer;
  std::vector<RequestVariables::Entry> entries;
};
thread_local SpareStorage spare_storage;

// A buffer grown by an unusually large set is not kept for every later request.
constexpr size_t kLargestKeptBuffer = 65536;

}  // namespace

RequestVariables::RequestVariables(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id)
    : buffer_(std::move(spare_storage.buffer)), entries_(std::move(spare_storage.entries)) {
  entries_.clear();
  size_t set_size = 0;
  GetVariableSet(server_support, server, conn_id, buffer_, set_size);
  Split(std::string_view(buffer_.data(), set_size));
}

RequestVariables::RequestVariables(std::string set) : buffer_(std::move(set)) { Split(buffer_); }

RequestVariables::~RequestVariables() {
  if (buffer_.size() > kLargestKeptBuffer) return;
  spare_storage.buffer = std::move(buffer_);
  spare_storage.entries = std::move(entries_);
}

void RequestVariables::Split(std::string_view set) {
  entries_.reserve(48);
  std::string_view rest = set;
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
  list.reserve(variables.Entries().size() + std::size(kFixedCgiVariables));
  ForEachCgiVariable(variables, [&list](std::string_view name, std::string_view value) {
    list.push_back(MakeEntry(name, value));
  });
  return list;
}

}  // namespace kovra::plugins
