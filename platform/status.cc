#include "platform/status.h"

#include <cerrno>
#include <cstring>

namespace kovra::platform {

Status Status::Failed(int error_number, std::string_view what) {
  Status status;
  status.details_ = std::make_shared<const Details>(Details{error_number, std::string(what)});
  return status;
}

Status Status::FromErrno(std::string_view what) {
  const int error_number = errno;
  return Failed(error_number != 0 ? error_number : EIO, what);
}

int Status::error_number() const { return details_ ? details_->error_number : 0; }

std::string_view Status::what() const { return details_ ? std::string_view(details_->what) : std::string_view(); }

std::string Status::SystemText() const {
  if (error_number() == 0) return "";
  return std::strerror(error_number());
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string text(what());
  const std::string system_text = SystemText();
  if (!text.empty() && !system_text.empty()) text += ": ";
  return text + system_text;
}

}  // namespace kovra::platform
