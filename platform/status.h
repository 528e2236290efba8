// Status: how every function of the platform layer, and the worker's start-up and file functions,
// report a failure: ok, or failed with a short text saying what failed and the system's error
// number when there is one.
//
// An ok Status holds nothing and allocates nothing, so returning one on the success path costs as
// much as returning a bool. Copies of a failed Status share its immutable details. Any thread may
// read a Status; one object is not written by two threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kovra::platform {

class Status {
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

}  // namespace kovra::platform
