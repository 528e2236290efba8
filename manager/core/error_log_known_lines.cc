/*
 * Recognises the server's own log lines by matching each against fixed forms in which "{}" marks a
 * value, and rebuilds a matching line with only the fixed text run through the phrase table.
 * TranslateKnownLine tries the forms in list order and takes the first that fits. TranslateAs
 * splits a form with FixedParts, needs the line to start with the first piece, finds each middle
 * piece at its first occurrence and needs the last piece to end the line; values are copied as
 * written.
 */
#include "manager/core/error_log_known_lines.h"

#include <vector>

#include "manager/core/error_log_phrases.h"
#include "platform/text_rules.h"

namespace kovra::manager {
namespace {

// "{}" stands for a value the server puts in. A value ends where the fixed text after it is first
// found; the last one takes the rest of the line up to the form's end.
constexpr std::string_view kValue = "{}";
// The first form that fits a line is used, so list order decides between forms that could both
// fit.
constexpr std::string_view kKnownLines[] = {
    // The core.
    "Unable to install service. {}",
    "Unable to remove service. {}",
    "Initializing service...",
    "Error while creating job object, OS Error - {}",
    "Error while creating worker, OS Error - {}",
    "Error while assigning job, OS Error - {}",
    "Error while resuming thread, OS Error - {}",
    "Initializing worker process... PID: {}",
    "Worker crashed(0x{}). Restarting worker process... PID: {}",
    "Unable to restart worker. Terminated. Code: {}",
    "Received SERVICE_CONTROL_SHUTDOWN, shutting down...",
    "Received SERVICE_CONTROL_STOP, shutting down...",
    "Shutting down...",
    "Received SERVICE_CONTROL_INTERROGATE.",
    // The worker's start.
    "Loading MIME Types...",
    "Loading Virtual Hosts...",
    "Loading Handlers...",
    "Loading SSL...",
    "No configured server. Shutting down...",
    "SSL configuration failed. Shutting down...",
    "Loading Server...",
    "Error(10007) - Unable to create listener for server #{}",
    "Error(10007) - Unable to create server #{}",
    "Error(10007) - Unable to start server #{} : {}",
    "Loading Plugins...",
    "Initialization Sequence Completed.",
    "Error loading mime types.",
    "Error while loading handler: {}",
    "Error while loading SSL certificate: {}",
    "Error while loading default SSL certificate.",
    "Error while initializing SSL environment.",
    "Error while loading SSL-SNI certificate.",
    // The worker's requests.
    "Error: No available handler for \"{}\"",
    "Error creating gzip cache file.",
    "Error writing gzip cache file.",
    "Unable to create file mapping. OS Error({})",
    "Unable to map a view of file. OS Error({})",
    // The sites.
    "Error while loading vhost: {}, invalid {}.",
    "No ssl section specified : {}",
};

// Applies every phrase in table order to one fixed piece only; values never pass through it, so a
// file name holding an English phrase stays as written.
std::string TranslatePhrases(std::string text) {
  for (const auto& [english, chinese] : kErrorLogPhrases) platform::ReplaceAll(text, english, chinese);
  return text;
}

// A form with n values gives n + 1 pieces, some possibly empty. "Worker crashed(0x{}). Restarting
// worker process... PID: {}" gives "Worker crashed(0x", "). Restarting worker process... PID: "
// and "".
std::vector<std::string_view> FixedParts(std::string_view form) {
  std::vector<std::string_view> parts;
  for (size_t value; (value = form.find(kValue)) != std::string_view::npos;) {
    parts.push_back(form.substr(0, value));
    form.remove_prefix(value + kValue.size());
  }
  parts.push_back(form);
  return parts;
}

// The line in form's words when it has form's shape.
std::optional<std::string> TranslateAs(std::string_view form, std::string_view text) {
  const std::vector<std::string_view> parts = FixedParts(form);
  // A form without values has one piece, so the loop is skipped and the line must equal that piece
  // exactly.
  if (!text.starts_with(parts.front())) return std::nullopt;
  std::string translated = TranslatePhrases(std::string(parts.front()));
  text.remove_prefix(parts.front().size());
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view fixed = parts[i];
    size_t end;
    if (i + 1 == parts.size()) {
      // The last piece anchors at the line's end, so the last value takes everything before it; an
      // empty last piece fits any ending.
      if (!text.ends_with(fixed)) return std::nullopt;
      end = text.size() - fixed.size();
    } else {
      // A middle value stops at the first occurrence of the next fixed text. With "Error while
      // loading vhost: {}, invalid {}." the line "Error while loading vhost: a, invalid b." gives
      // the values "a" and "b".
      end = text.find(fixed);
      if (end == std::string_view::npos) return std::nullopt;
    }
    translated.append(text.substr(0, end));
    translated += TranslatePhrases(std::string(fixed));
    text.remove_prefix(end + fixed.size());
  }
  // Text can be left over only for a form without values whose line goes on past the piece.
  if (!text.empty()) return std::nullopt;
  return translated;
}

}  // namespace

std::optional<std::string> TranslateKnownLine(std::string_view text) {
  for (std::string_view form : kKnownLines) {
    if (std::optional<std::string> translated = TranslateAs(form, text)) return translated;
  }
  return std::nullopt;
}

}  // namespace kovra::manager
