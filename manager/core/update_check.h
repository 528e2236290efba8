// The update check: the published version text fetched from the update server, and how the program
// judges it against its own version identity. The server's address is the setting UpdateServer in
// [Settings] of Config/Kovra.ini (for example "http://updates.example.org:8080"); no address is
// preset, and without one the check finds no server.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::manager {

inline constexpr std::string_view kOwnVersionIdentity = "Kovra/0.4.6";
inline constexpr std::string_view kVersionTextPath = "/Kovra/version.txt";
inline constexpr std::string_view kUpdatePagePath = "/kovra.php?mod=embed";
inline constexpr std::string_view kUpdateServerSection = "Settings";
inline constexpr std::string_view kUpdateServerKey = "UpdateServer";

// The update server's address as the configuration file holds it, trimmed; "" when unset.
std::string ReadUpdateServerAddress(const std::string& config_path);

// Bounds of one request to the update server.
struct UpdateFetchLimits {
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 30000;
  size_t max_body_bytes = 64 * 1024;
  // When given, setting it ends a running fetch within about a second (as a failure).
  const std::atomic<bool>* cancel = nullptr;
};

// GET of server_address + path over HTTP/1.0 (http or https only; redirects are not followed), with
// the user agent and Accept header the update server expects. The body of a 200 answer that fits in
// max_body_bytes and arrives within the time-outs; std::nullopt for anything else (no address, no
// server, another status, too large, too slow). Blocks; safe to call from any thread.
std::optional<std::string> FetchFromUpdateServer(const std::string& server_address, std::string_view path,
                                                 const UpdateFetchLimits& limits = {});

// The published version text: the body of kVersionTextPath up to its first NUL byte; "" when the
// fetch fails.
std::string FetchPublishedVersionText(const std::string& server_address, const UpdateFetchLimits& limits = {});

enum class PublishedVersionVerdict {
  kUnreachable,   // no text, or a text without the product word (an error page, say)
  kUpToDate,      // exactly the own version identity
  kNewerVersion,  // any other text with the product word, a line end after the identity included
};

// The product word "Kovra" is looked for without regard to case; the identity is compared exactly.
PublishedVersionVerdict JudgePublishedVersionText(std::string_view text);

}  // namespace kovra::manager
