// What tells one file (and one version of it) from every other: the strong digest behind the
// names of gzip copies and behind ETags. Entry points: Sha256Hex, FileIdentityText.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace kovra {

// The SHA-256 of bytes in lowercase hexadecimal (64 digits).
std::string Sha256Hex(std::string_view bytes);

// The path, device, inode, size, modification and status-change times (nanoseconds) of a file as
// one text, NUL separated, so that no two files or versions of one file give the same text: a file
// rewritten in place with its size and modification time put back still has a new change time.
std::string FileIdentityText(std::string_view file_path, const struct stat& info);

}  // namespace kovra
