/*
 * Reads the update server's address from the settings file, fetches a path from that server
 * through libcurl within size, time and cancel bounds, and judges the fetched version text.
 * FetchFromUpdateServer does the transfer and accepts only a 200 answer whose body fits.
 * FetchPublishedVersionText uses it for the version file and cuts the body at the first NUL, and
 * JudgePublishedVersionText turns that text into a verdict. curl's global setup runs once per
 * process, before the first handle is made.
 */
#include "manager/core/update_check.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra::manager {
namespace {

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr char kAcceptHeader[] = "Accept: */*";
constexpr std::string_view kProductWord = "Kovra";
// Size of the buffer ReadProfileString gets for the UpdateServer value.
constexpr size_t kSettingBufferSize = 1024;

struct BodyBuffer {
  std::string text;
  size_t limit = 0;
  bool too_large = false;
};

// libcurl write callback: appends each chunk while the total stays within limit. With a limit of
// 65536 and 65000 bytes kept, a 1000-byte chunk is refused whole, too_large is set, and returning
// 0 aborts the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<BodyBuffer*>(user);
  const size_t bytes = size * count;
  if (body->text.size() + bytes > body->limit) {
    body->too_large = true;
    return 0;  // makes libcurl end the transfer with an error
  }
  body->text.append(data, bytes);
  return bytes;
}

// Progress callback: a nonzero return makes libcurl abort, so setting the flag ends the fetch as a
// failure.
int CheckCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel != nullptr && cancel->load() ? 1 : 0;
}

void InitialiseCurlOnce() {
  static std::once_flag once;
  // curl_global_init must not run alongside other curl calls, so call_once guards it when fetches
  // come from several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string ReadUpdateServerAddress(const std::string& config_path) {
  return std::string(platform::TrimBlanksAndTabs(
      platform::ReadProfileString(config_path, kUpdateServerSection, kUpdateServerKey, "", kSettingBufferSize)));
}

std::optional<std::string> FetchFromUpdateServer(const std::string& server_address, std::string_view path,
                                                 const UpdateFetchLimits& limits) {
  std::string_view base = platform::TrimBlanksAndTabs(server_address);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::nullopt;
  const std::string url = std::string(base) + std::string(path);

  InitialiseCurlOnce();
  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  std::unique_ptr<curl_slist, CurlListDeleter> headers(curl_slist_append(nullptr, kAcceptHeader));
  BodyBuffer body;
  body.limit = limits.max_body_bytes;

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we run on our own thread
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limits.total_timeout_ms);
  // Refuses an answer whose announced size is too large before its body arrives; AppendBody still
  // bounds a body without an announced size.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  if (limits.cancel != nullptr) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, CheckCancel);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(limits.cancel));
  }

  // Any transfer error, including a cancel, a time-out or a refused chunk, gives no body.
  if (curl_easy_perform(handle) != CURLE_OK || body.too_large) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Only 200 counts, because the body of an error page would otherwise be taken as a version text.
  if (status != 200) return std::nullopt;
  return std::move(body.text);
}

std::string FetchPublishedVersionText(const std::string& server_address, const UpdateFetchLimits& limits) {
  std::optional<std::string> body = FetchFromUpdateServer(server_address, kVersionTextPath, limits);
  if (!body) return {};
  const size_t nul = body->find('\0');
  if (nul != std::string::npos) body->resize(nul);
  return std::move(*body);
}

PublishedVersionVerdict JudgePublishedVersionText(std::string_view text) {
  if (platform::FindIgnoreAsciiCase(text, kProductWord) == std::string_view::npos) {
    return PublishedVersionVerdict::kUnreachable;
  }
  return text == kOwnVersionIdentity ? PublishedVersionVerdict::kUpToDate : PublishedVersionVerdict::kNewerVersion;
}

}  // namespace kovra::manager
