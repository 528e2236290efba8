#include "manager/core/byte_size_text.h"

#include <cmath>
#include <cstdio>

namespace kovra::manager {

std::string FormatByteSize(double bytes) {
  constexpr double kKilo = 1024.0, kMega = 1048576.0, kGiga = 1073741824.0;
  const char* unit = "B";
  double quotient = bytes;
  if (bytes >= kGiga) {
    unit = "GB";
    quotient = bytes / kGiga;
  } else if (bytes >= kMega) {
    unit = "MB";
    quotient = bytes / kMega;
  } else if (bytes >= kKilo) {
    unit = "KB";
    quotient = bytes / kKilo;
  }
  // Two decimals, halves up; the tiny addend keeps x.xx5 stored as x.xx4999... from rounding down.
  const bool negative = quotient < 0;
  const double scaled = std::fabs(quotient) * 100.0 + 1e-12;
  double whole = std::floor(scaled);
  if (scaled - whole >= 0.5) whole += 1.0;
  const double rounded = (negative ? -whole : whole) / 100.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.13g%s", rounded, unit);
  return text;
}

std::string FormatShellByteSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
    // 1000..1023 of a unit are shown as a fraction of the next one, as the shell does.
    value /= 1024.0;
    ++unit;
  }
  int decimals = value < 10.0 ? 2 : value < 100.0 ? 1 : 0;
  const double factor = std::pow(10.0, decimals);
  const double truncated = std::floor(value * factor + 1e-9) / factor;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, truncated, kUnits[unit]);
  return text;
}

}  // namespace kovra::manager
