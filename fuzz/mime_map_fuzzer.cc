// The MIME map file: any bytes parse without fault.
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/config/mime_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<kovra::MimeEntry> map;
  kovra::ParseMimeTypes(std::string(kovra::fuzz::AsText(data, size)), map);
  return 0;
}
