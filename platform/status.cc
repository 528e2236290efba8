/*
 * Builds failed Statuses and gives their texts back; a run-time text is copied into one Owned
 * block, whose count starts at 1 for the Status made here.
 */
#include "platform/status.h"

#include <cerrno>
#include <cstring>

namespace kovra::platform {

Status Status::Failed(int error_number, std::string_view what) {
  if (what.empty()) return Status(error_number, "");
  Status status(error_number, nullptr);
  status.text_ = new Owned{{1}, std::string(what)};
  status.owned_ = true;
  return status;
}

std::string_view Status::what() const {
  if (ok()) return {};
  return owned_ ? std::string_view(owned()->what) : std::string_view(static_cast<const char*>(text_));
}

std::string Status::SystemText() const {
  if (error_number() == 0) return "";
  return std::strerror(error_number());
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string text(what());
  const std::string system_text = SystemText();
  // The separator goes in only when both parts are there, so a failure with neither part prints as
  // an empty text.
  if (!text.empty() && !system_text.empty()) text += ": ";
  return text + system_text;
}

}  // namespace kovra::platform
