// Status: how a function that can fail reports it, everywhere in the system: ok, or failed with a
// short text saying what failed and the system's error number when there is one. A call that gives
// a value back as well returns StatusOr. Typed outcomes (enums) are kept for callers that branch on
// several results; the plug-in interface keeps its own 0/1 answers.
//
// An ok Status holds nothing and allocates nothing, so returning one on the success path costs as
// much as returning a bool. A failure whose text is a string literal (or empty) allocates nothing
// either: it keeps the literal's address and the error number, and texts are built only when asked
// for, so an expected failure on a hot path (a missing file probed for) is cheap. A text made at run
// time is allocated once and shared by the copies. Any thread may read a Status; one object is not
// written by two threads at once.
//
// Status is [[nodiscard]]: a failure is handled or passed on. Where dropping one is right (cleanup
// that may fail without harm), the call is wrapped in IgnoreFailure, so every such place is found by
// one search.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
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
  Status(const Status& other) noexcept : text_(other.text_), error_number_(other.error_number_), owned_(other.owned_) {
    if (owned_) owned()->references.fetch_add(1, std::memory_order_relaxed);
  }
  // The Status moved from is ok afterwards.
  Status(Status&& other) noexcept
      : text_(std::exchange(other.text_, nullptr)), error_number_(std::exchange(other.error_number_, 0)),
        owned_(std::exchange(other.owned_, false)) {}
  Status& operator=(Status other) noexcept {
    std::swap(text_, other.text_);
    std::swap(error_number_, other.error_number_);
    std::swap(owned_, other.owned_);
    return *this;
  }
  ~Status() { Release(); }

  // Failed with error_number (0: no system error) and what (for example "open Config/Kovra.ini").
  // A literal what is kept by its address (no allocation); any other text is copied.
  static Status Failed(int error_number, std::string_view what = {});
  template <std::size_t N>
  static Status Failed(int error_number, const char (&what)[N]) {
    return Status(error_number, what);
  }
  // A buffer of the caller's may change or go: its text goes through the copying form above.
  template <std::size_t N>
  static Status Failed(int error_number, char (&what)[N]) = delete;
  // Failed with the calling thread's errno (0 is taken as EIO, so a failure never reads as ok).
  static Status FromErrno(std::string_view what = {}) { return Failed(ErrnoOrEio(), what); }
  template <std::size_t N>
  static Status FromErrno(const char (&what)[N]) {
    return Status(ErrnoOrEio(), what);
  }
  template <std::size_t N>
  static Status FromErrno(char (&what)[N]) = delete;

  bool ok() const { return text_ == nullptr; }
  // The system's error number; 0 when ok or when the failure had none.
  int error_number() const { return error_number_; }
  // What failed, as given when the Status was made; "" when ok.
  std::string_view what() const;
  // The system's text for the error number (strerror's); "" when there is none.
  std::string SystemText() const;
  // "OK"; else what failed and the system's text, as "what: text" (either part alone when the
  // other is empty).
  std::string ToString() const;

 private:
  struct Owned {
    mutable std::atomic<int> references;
    const std::string what;
  };

  Status(int error_number, const char* literal) : text_(literal), error_number_(error_number) {}
  const Owned* owned() const { return static_cast<const Owned*>(text_); }
  static int ErrnoOrEio() {
    const int error_number = errno;
    return error_number != 0 ? error_number : EIO;
  }
  void Release() noexcept {
    if (owned_ && owned()->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete owned();
  }

  // Null when ok; else a text of static storage (a literal's characters) or, when owned_, the
  // Owned text made at run time that the copies share.
  const void* text_ = nullptr;
  int error_number_ = 0;
  bool owned_ = false;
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
