// The about window's tune: a short melody of our own, synthesised into a WAV file image (16-bit mono
// PCM), so the program carries no sound file.
#pragma once

#include <string>

namespace kovra::manager {

inline constexpr int kAboutTuneSampleRate = 22050;

// The complete WAV file: RIFF header, "fmt " and "data" chunks. The same bytes on every call.
std::string BuildAboutTuneWav();

}  // namespace kovra::manager
