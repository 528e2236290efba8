#include "manager/core/tune_player.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "platform/file_contents.h"
#include "platform/unique_fd.h"

namespace kovra::manager {
namespace {

// A fresh file only we can read, in $TMPDIR (or /tmp); "" when none can be made.
std::string WritePrivateTemporaryFile(const std::string& bytes) {
  const char* folder = std::getenv("TMPDIR");
  std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/kovra-tune-XXXXXX.wav";
  platform::UniqueFd descriptor(mkstemps(path.data(), 4));
  if (!descriptor.valid()) return {};
  const bool written = platform::WriteAll(descriptor.get(), bytes).ok();
  descriptor.reset();
  if (!written) {
    unlink(path.c_str());
    return {};
  }
  return path;
}

}  // namespace

TunePlayer::TunePlayer(std::vector<std::string> player_command) : player_command_(std::move(player_command)) {}

TunePlayer::~TunePlayer() { Stop(); }

void TunePlayer::Start(const std::string& wav) {
  if (loop_.joinable()) return;
  wav_path_ = WritePrivateTemporaryFile(wav);
  if (wav_path_.empty()) return;
  stopping_ = false;
  loop_ = std::thread(&TunePlayer::PlayLoop, this);
}

void TunePlayer::Stop() {
  if (loop_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // A player that already ended takes the signal harmlessly; the loop collects it either way.
      if (player_.IsStarted()) platform::IgnoreFailure(player_.Signal(SIGTERM));
    }
    loop_.join();
  }
  if (!wav_path_.empty()) {
    unlink(wav_path_.c_str());
    wav_path_.clear();
  }
}

pid_t TunePlayer::PlayerProcessId() {
  std::lock_guard lock(mutex_);
  return player_.Id();
}

void TunePlayer::PlayLoop() {
  std::vector<std::string> command = player_command_;
  command.push_back(wav_path_);
  platform::ChildOptions options;
  options.die_with_parent = true;  // this thread started it
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || !player_.Start(command, options).ok()) return;
    }
    player_.WaitUntilEnded();
    platform::ChildExit exit;
    {
      std::lock_guard lock(mutex_);
      exit = player_.Collect();
    }
    // A player that fails (none installed, no sound device) would fail again: stop looping.
    if (exit.process_status != 0) return;
  }
}

}  // namespace kovra::manager
