/*
 * Builds the identity text of a file from its path and stat fields, and hashes any bytes with
 * SHA-256 into lowercase hexadecimal text.
 */
#include "server/http/file_identity.h"

#include <openssl/evp.h>

namespace kovra {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  // Each digest byte becomes two digits, high nibble first, so 0xA7 gives "a7". For SHA-256,
  // EVP_Digest sets length to 32, which gives 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

std::string FileIdentityText(std::string_view file_path, const struct stat& info) {
  std::string text(file_path);
  for (const unsigned long long number :
       {static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino),
        static_cast<unsigned long long>(info.st_size), static_cast<unsigned long long>(info.st_mtim.tv_sec),
        static_cast<unsigned long long>(info.st_mtim.tv_nsec), static_cast<unsigned long long>(info.st_ctim.tv_sec),
        static_cast<unsigned long long>(info.st_ctim.tv_nsec)}) {
    // A NUL comes before every number, and each number is written in decimal, so adjacent fields
    // cannot run together.
    text += '\0';
    text += std::to_string(number);
  }
  return text;
}

}  // namespace kovra
