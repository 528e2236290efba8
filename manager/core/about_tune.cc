#include "manager/core/about_tune.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kovra::manager {
namespace {

struct Note {
  int key;      // MIDI key number; 0 is a rest
  int eighths;  // length in eighth notes
};

// A bright little phrase in C major that ends on its home note.
constexpr Note kMelody[] = {
    {60, 1}, {64, 1}, {67, 1}, {72, 2}, {71, 1}, {69, 1}, {67, 2}, {64, 1}, {65, 1}, {67, 1}, {69, 1},
    {67, 2}, {0, 1},  {62, 1}, {65, 1}, {69, 1}, {74, 2}, {72, 1}, {71, 1}, {72, 4}, {0, 2},
};
constexpr double kEighthSeconds = 0.16;
constexpr double kAttackSeconds = 0.01;
constexpr double kVolume = 0.28;

double KeyFrequency(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

void AppendLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::vector<int16_t> SynthesiseMelody() {
  std::vector<int16_t> samples;
  for (const Note& note : kMelody) {
    const int count = static_cast<int>(note.eighths * kEighthSeconds * kAboutTuneSampleRate);
    const double frequency = note.key == 0 ? 0.0 : KeyFrequency(note.key);
    for (int i = 0; i < count; ++i) {
      const double t = static_cast<double>(i) / kAboutTuneSampleRate;
      // A quick rise, then a decay to silence at the note's end, so notes never click.
      const double attack = std::min(1.0, t / kAttackSeconds);
      const double fade = 1.0 - static_cast<double>(i) / count;
      const double decay = std::exp(-3.0 * t / (note.eighths * kEighthSeconds)) * fade;
      const double phase = 2.0 * std::numbers::pi * frequency * t;
      const double tone = std::sin(phase) + 0.3 * std::sin(2.0 * phase) + 0.1 * std::sin(3.0 * phase);
      const double value = frequency == 0.0 ? 0.0 : kVolume * attack * decay * tone / 1.4;
      samples.push_back(static_cast<int16_t>(std::lround(value * 32767.0)));
    }
  }
  return samples;
}

}  // namespace

std::string BuildAboutTuneWav() {
  const std::vector<int16_t> samples = SynthesiseMelody();
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * sizeof(int16_t));
  std::string wav;
  wav.reserve(44 + data_bytes);
  wav += "RIFF";
  AppendLittleEndian(wav, 36 + data_bytes, 4);
  wav += "WAVEfmt ";
  AppendLittleEndian(wav, 16, 4);                            // chunk size
  AppendLittleEndian(wav, 1, 2);                             // PCM
  AppendLittleEndian(wav, 1, 2);                             // mono
  AppendLittleEndian(wav, kAboutTuneSampleRate, 4);
  AppendLittleEndian(wav, kAboutTuneSampleRate * 2, 4);      // bytes per second
  AppendLittleEndian(wav, 2, 2);                             // bytes per frame
  AppendLittleEndian(wav, 16, 2);                            // bits per sample
  wav += "data";
  AppendLittleEndian(wav, data_bytes, 4);
  for (const int16_t sample : samples) AppendLittleEndian(wav, static_cast<uint16_t>(sample), 2);
  return wav;
}

}  // namespace kovra::manager
