/*
 * Reads, checks, saves and deletes the handler mappings through the profile functions.
 * ReadHandlerMappings reads the list key, splits it and reads one key per piece.
 * CheckHandlerMapping is meant to run before SaveHandlerMapping, against the list as last loaded.
 * Saving in new mode writes the list before the key, so if the key write fails the extension stays
 * listed without a value, and the next read reports it under missing_handlers. Deleting rewrites
 * the list before it removes the key.
 */
#include "manager/core/handler_mappings.h"

#include "manager/core/ini_entry_rules.h"
#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra::manager {
namespace {

// The buffer size handed to ReadProfileString for every read in this file.
constexpr size_t kValueBuffer = 10240;

std::string ReadHandlerKey(const std::string& config_path, std::string_view key) {
  // An empty key name gives "" without a read, so an empty piece of the list is filed as a missing
  // handler.
  if (key.empty()) return "";
  return platform::ReadProfileString(config_path, kHandlerSection, key, "", kValueBuffer);
}

// Pieces are compared without regard to ASCII letter case, the way the profile functions match key
// names.
bool StandsInList(const std::vector<std::string>& pieces, std::string_view extension) {
  for (const std::string& piece : pieces) {
    if (platform::EqualsIgnoreAsciiCase(piece, extension)) return true;
  }
  return false;
}

}  // namespace

HandlerMappingList ReadHandlerMappings(const std::string& config_path) {
  HandlerMappingList list;
  const std::string extensions = ReadHandlerKey(config_path, kHandlerListKey);
  // A missing or empty list leaves listed_any false and both vectors empty.
  if (extensions.empty()) return list;
  list.listed_any = true;
  // Each piece is read as its own key. For example, "htm,php" where php has no value gives one
  // mapping for htm and missing_handlers ["php"].
  for (std::string& piece : platform::SplitList(extensions)) {
    std::string handler = ReadHandlerKey(config_path, piece);
    if (handler.empty()) {
      list.missing_handlers.push_back(std::move(piece));
    } else {
      list.mappings.push_back({std::move(piece), std::move(handler)});
    }
  }
  return list;
}

HandlerMappingRefusal CheckHandlerMapping(std::string_view extension, std::string_view handler, bool edit_mode,
                                          const std::vector<HandlerMapping>& mapped) {
  if (handler.empty()) return HandlerMappingRefusal::kNoHandler;
  // The handler is checked first, so an empty extension with no plug-in chosen reports kNoHandler.
  if (extension.empty()) return HandlerMappingRefusal::kEmptyExtension;
  // An extension named like the list key would overwrite the list itself.
  if (IsUnwritableKeyName(extension) || extension.find(',') != std::string_view::npos ||
      platform::EqualsIgnoreAsciiCase(extension, kHandlerListKey)) {
    return HandlerMappingRefusal::kUnwritableExtension;
  }
  if (HoldsLineBreak(handler)) return HandlerMappingRefusal::kUnwritableHandler;
  // Edit mode rewrites the key of a mapping that is already listed, so a match there is expected,
  // not a duplicate.
  if (!edit_mode) {
    for (const HandlerMapping& mapping : mapped) {
      if (platform::EqualsIgnoreAsciiCase(mapping.extension, extension)) return HandlerMappingRefusal::kDuplicate;
    }
  }
  return HandlerMappingRefusal::kNone;
}

platform::Status SaveHandlerMapping(const std::string& config_path, std::string_view extension,
                                    std::string_view handler, bool edit_mode) {
  if (!edit_mode) {
    // The list is read again from the file here, not taken from the editor's copy. If it holds
    // "HTM", saving "htm" leaves the list as it is and only writes the key.
    const std::string extensions = ReadHandlerKey(config_path, kHandlerListKey);
    if (!StandsInList(platform::SplitList(extensions), extension)) {
      platform::Status listed = platform::WriteProfileString(config_path, kHandlerSection, kHandlerListKey,
                                                             AppendListEntry(extensions, extension));
      // The key is not written when the list write failed.
      if (!listed.ok()) return listed;
    }
  }
  return platform::WriteProfileString(config_path, kHandlerSection, extension, handler);
}

HandlerDeleteResult DeleteHandlerMapping(const std::string& config_path, std::string_view extension) {
  const std::string extensions = ReadHandlerKey(config_path, kHandlerListKey);
  // An empty list returns before anything is written, so the extension's key is left in place.
  if (extensions.empty()) return HandlerDeleteResult::kListEmpty;
  std::vector<std::string> remaining;
  for (std::string& piece : platform::SplitList(extensions)) {
    if (!platform::EqualsIgnoreAsciiCase(piece, extension)) remaining.push_back(std::move(piece));
  }
  // The rest is joined by JoinListPieces, so leading empty pieces drop out. The key is deleted
  // only after the list write succeeded.
  if (!platform::WriteProfileString(config_path, kHandlerSection, kHandlerListKey, JoinListPieces(remaining)).ok() ||
      !platform::DeleteProfileKey(config_path, kHandlerSection, extension).ok()) {
    return HandlerDeleteResult::kWriteFailed;
  }
  return HandlerDeleteResult::kDeleted;
}

}  // namespace kovra::manager
