/*
 * Turns an exception caught at the plug-in boundary into one error.log line and ends the request
 * it hit. The plug-in file comes from dladdr on a code address, and the reason from rethrowing the
 * current exception. FailRequest reads the request's state under the connection lock, then sends
 * or releases after dropping it.
 */
#include "server/worker/plugin_boundary.h"

#include <dlfcn.h>

#include <exception>
#include <mutex>
#include <string>

#include "server/log/error_log.h"
#include "server/worker/connection_context.h"
#include "server/worker/response_head.h"

namespace kovra {
namespace {

std::string_view CaughtReason() {
  try {
    // Rethrowing the exception being handled recovers its type, which works only when called from
    // inside a catch handler.
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

std::string_view FileNameOf(const void* code) {
  Dl_info info;
  if (code == nullptr || dladdr(code, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string_view path(info.dli_fname);
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

void LogCaughtException(std::string_view subject, const void* plugin_code) noexcept {
  try {
    std::string line = "[Worker] Error: ";
    line += subject;
    if (std::string_view file = FileNameOf(plugin_code); !file.empty()) line.append(" of ").append(file);
    line.append(" threw: ").append(CaughtReason());
    WriteErrorLog(line);
  } catch (...) {
    // Even the line could not be formed: the failure stays untold rather than ending the worker.
  }
}

void FailRequest(ConnectionContext& context, bool close) noexcept {
  try {
    bool open = false;
    bool answer_begun = false;
    {
      std::lock_guard<platform::SmallRecursiveMutex> guard(context.lock);
      if (context.closed) return;
      open = context.request != nullptr;
      answer_begun = open && context.request->answer_begun;
    }
    // No request means it already ended, so only close releases the connection.
    if (open && !answer_begun) {
      SendStatusPage(500, context.server, context.conn_id, close);
    } else if (answer_begun || close) {
      ReleaseConnection(context.server, context.conn_id);
    }
  } catch (...) {
    try {
      ReleaseConnection(context.server, context.conn_id);
    } catch (...) {
      // The connection's idle timeout closes it.
    }
  }
}

}  // namespace kovra
