/*
 * Implements PropertyFailed: the failed condition's source text goes to stderr, then abort.
 */
#include "fuzz/fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace kovra::fuzz {

void PropertyFailed(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace kovra::fuzz
