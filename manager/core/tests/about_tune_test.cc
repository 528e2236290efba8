/*
 * Tests the generated about tune and the player that plays it. The first test reads the WAV header
 * at its fixed little-endian offsets and checks the sizes, the format, the duration and that
 * building is repeatable. The TunePlayer tests run shell commands as players. They start and stop
 * a long-running one twice, and they show that a missing or failing command lets Start and Stop be
 * called without failing.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "manager/core/about_tune.h"
#include "manager/core/tune_player.h"

namespace kovra::manager {
namespace {

uint32_t ReadLittleEndian(const std::string& bytes, size_t offset, int count) {
  uint32_t value = 0;
  // The last byte is taken first and shifted up, so the bytes 01 00 at offset 20 give 1.
  for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

TEST(AboutTune, IsAWellFormedPcmWaveOfAFewSeconds) {
  const std::string wav = BuildAboutTuneWav();
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(ReadLittleEndian(wav, 4, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(ReadLittleEndian(wav, 20, 2), 1u);  // PCM
  EXPECT_EQ(ReadLittleEndian(wav, 24, 4), static_cast<uint32_t>(kAboutTuneSampleRate));
  EXPECT_EQ(wav.substr(36, 4), "data");
  const uint32_t data_bytes = ReadLittleEndian(wav, 40, 4);
  EXPECT_EQ(data_bytes, wav.size() - 44);
  // Dividing by 2 treats each sample as two bytes.
  const double seconds = data_bytes / 2.0 / kAboutTuneSampleRate;
  EXPECT_GT(seconds, 2.0);
  EXPECT_LT(seconds, 10.0);
  EXPECT_EQ(wav, BuildAboutTuneWav());
}

// Signal 0 only probes. ESRCH also needs the child reaped, since an unreaped zombie still answers
// kill.
bool ProcessIsGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(TunePlayer, StopEndsThePlayingPlayerAndCanStartAgain) {
  // A stand-in player that plays "forever".
  TunePlayer player({"sh", "-c", "exec sleep 600", "player"});
  for (int round = 0; round < 2; ++round) {
    player.Start(BuildAboutTuneWav());
    pid_t pid = 0;
    // The player process may appear after Start returns, so its id is polled up to 500 times, 10
    // ms apart: about five seconds.
    for (int attempt = 0; attempt < 500 && pid == 0; ++attempt) {
      pid = player.PlayerProcessId();
      if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(pid, 0) << round;
    player.Stop();
    EXPECT_EQ(player.PlayerProcessId(), 0);
    EXPECT_TRUE(ProcessIsGone(pid));  // ended and reaped
  }
}

TEST(TunePlayer, AMissingOrFailingPlayerIsNoError) {
  TunePlayer missing({"/nonexistent/kovra-player"});
  missing.Start(BuildAboutTuneWav());
  missing.Stop();
  TunePlayer failing({"false"});  // as aplay fails where the machine has no sound device
  failing.Start(BuildAboutTuneWav());
  failing.Stop();
  failing.Start(BuildAboutTuneWav());
}  // the destructor stops

}  // namespace
}  // namespace kovra::manager
