// The 16x16 PNG icons of the directory listing, as base64 text for data URIs (drawn by
// tools/make_listing_icons.py, which also writes listing_icons.cc).
#pragma once

#include <cstddef>

namespace kovra {

struct ListingIcon {
  const char* css_class;
  const char* png_base64;
};

inline constexpr size_t kListingIconCount = 13;
extern const ListingIcon kListingIcons[kListingIconCount];

}  // namespace kovra
