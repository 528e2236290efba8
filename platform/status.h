// Status: how a function that can fail reports it, everywhere in the system: ok, or failed with a
// short text saying what failed and the system's error number when there is one. A call that gives
// a value back as well returns StatusOr. Typed outcomes (enums) are kept for callers that branch on
// several results; the plug-in interface keeps its own 0/1 answers.
//
// An ok Status holds nothing and allocates nothing, so returning one on the success path costs as
// much as returning a bool. Copies of a failed Status share its immutable details. Any thread may
// read a Status; one object is not written by two threads at once.
//
// Status is [[nodiscard]]: a failure is handled or passed on. Where dropping one is right (cleanup
// that may fail without harm), the call is wrapped in IgnoreFailure, so every such place is found by
// one search.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kovra::platform {

class [[nodiscard]] Status {
 public:
  // Ok.
  Status() = default;

  // Failed with error_number (0: no system error) and what (for example "open Config/Kovra.ini").
  static Status Failed(int error_number, std::string_view what = {});
  // Failed with the calling thread's errno (0 is taken as EIO, so a failure never reads as ok).
  static Status FromErrno(std::string_view what = {});

  bool ok() const { return details_ == nullptr; }
  // The system's error number; 0 when ok or when the failure had none.
  int error_number() const;
  // What failed, as given when the Status was made; "" when ok.
  std::string_view what() const;
  // The system's text for the error number (strerror's); "" when there is none.
  std::string SystemText() const;
  // "OK"; else what failed and the system's text, as "what: text" (either part alone when the
  // other is empty).
  std::string ToString() const;

 private:
  struct Details {
    int error_number;
    std::string what;
  };
  std::shared_ptr<const Details> details_;
};

// Drops a Status on purpose: for best-effort steps whose failure changes nothing for the caller
// (closing after a failure already reported, removing a temporary file). Say why at the call.
inline void IgnoreFailure(const Status&) {}

// A value, or the failed Status that tells why there is none: the result of a call that can fail
// and gives something back. Built from a value (ok) or from a failed Status; an ok Status given
// without a value is taken as failed (EINVAL), so an ok StatusOr always holds its value.
template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}
  StatusOr(Status status) : status_(status.ok() ? Status::Failed(EINVAL, "no value") : std::move(status)) {}

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  // The value; asking a failed StatusOr for it throws std::bad_optional_access.
  T& value() & { return value_.value(); }
  const T& value() const& { return value_.value(); }
  T&& value() && { return std::move(value_.value()); }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace kovra::platform
