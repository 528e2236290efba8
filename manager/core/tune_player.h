// Plays a WAV file image in a loop through an external player (ALSA's aplay by default) until
// stopped. Where no player or no sound device exists the loop simply ends: nothing is reported, and
// Start and Stop keep working.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_supervision.h"

namespace kovra::manager {

class TunePlayer {
 public:
  // player_command gets the path of the WAV file appended as its last argument.
  explicit TunePlayer(std::vector<std::string> player_command = {"aplay", "-q"});
  ~TunePlayer();  // stops
  TunePlayer(const TunePlayer&) = delete;
  TunePlayer& operator=(const TunePlayer&) = delete;

  // Starts looping wav (a no-op while a loop runs). The bytes go to a private temporary file that
  // Stop removes.
  void Start(const std::string& wav);
  // Ends the player that is playing and the loop; returns once both are gone.
  void Stop();
  // The player's process id while one plays, else 0 (for tests).
  pid_t PlayerProcessId();

 private:
  void PlayLoop();

  const std::vector<std::string> player_command_;
  std::string wav_path_;
  std::thread loop_;
  std::mutex mutex_;  // guards stopping_ and the order of Signal before Collect on player_
  bool stopping_ = false;
  platform::ChildProcess player_;
};

}  // namespace kovra::manager
