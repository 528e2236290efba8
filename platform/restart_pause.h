// The pause before a supervised program is started again, shared by the core for its worker and by
// the process pool for its back ends.
//
// A program that ends sooner than kStartUpTime after its start ended during its start-up, most likely
// for a cause that a new start meets again (a wrong path, a missing library, a bad setting): each such
// end in a row doubles the pause before the next start, from kFirstRestartPause up to
// kLongestRestartPause, so a program that cannot start neither floods the log nor keeps the machine
// busy. A program that ran longer is started again without that pause, and the pauses begin anew.
#pragma once

#include <algorithm>
#include <chrono>

namespace kovra::platform {

inline constexpr std::chrono::seconds kStartUpTime{10};
inline constexpr std::chrono::seconds kFirstRestartPause{1};
inline constexpr std::chrono::seconds kLongestRestartPause{60};

inline bool EndedDuringStartUp(std::chrono::steady_clock::duration ran) { return ran < kStartUpTime; }

// The pauses of one supervised program. One owner thread.
class RestartPause {
 public:
  // After an end during start-up: the pause before the next start.
  std::chrono::seconds AfterEarlyEnd() {
    pause_ = pause_.count() == 0 ? kFirstRestartPause : std::min(pause_ * 2, kLongestRestartPause);
    return pause_;
  }
  // After a program that ran a while: the next early end pauses kFirstRestartPause again.
  void Reset() { pause_ = std::chrono::seconds(0); }
  // The pause AfterEarlyEnd last gave; 0 after Reset.
  std::chrono::seconds Current() const { return pause_; }

 private:
  std::chrono::seconds pause_{0};
};

}  // namespace kovra::platform
