#include "platform/ini_profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "platform/file_contents.h"
#include "platform/text_rules.h"
#include "platform/unique_fd.h"

namespace kovra::platform {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kNewLineEnd = "\r\n";

// ---------------------------------------------------------------------------------------------
// Parsing: the file as a list of lines that remember their byte ranges, so edits can splice the
// original bytes.

enum class LineKind { kBlank, kComment, kSection, kKey, kOther };

struct IniLine {
  size_t begin = 0;        // first byte of the line
  size_t content_end = 0;  // end of the text, before CR LF or LF
  size_t end = 0;          // first byte of the next line
  LineKind kind = LineKind::kBlank;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key lines: the text after the first "=", untouched
};

void ClassifyLine(std::string_view content, IniLine& line) {
  const std::string_view text = TrimBlanksAndTabs(content);
  if (text.empty()) {
    line.kind = LineKind::kBlank;
  } else if (text.front() == ';') {
    line.kind = LineKind::kComment;
  } else if (text.front() == '[') {
    // A header without "]" still opens a section named by the rest of the line.
    const size_t close = text.find(']');
    line.kind = LineKind::kSection;
    line.name = TrimBlanksAndTabs(text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else if (const size_t equals = text.find('='); equals != std::string_view::npos) {
    line.kind = LineKind::kKey;
    line.name = TrimBlanksAndTabs(text.substr(0, equals));
    line.value = text.substr(equals + 1);
  } else {
    line.kind = LineKind::kOther;
  }
}

// The parsed view of a file's bytes. The views inside lines point into bytes, which must outlive it.
class IniDocument {
 public:
  explicit IniDocument(std::string_view bytes) {
    size_t pos = bytes.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0;
    content_begin_ = pos;
    while (pos < bytes.size()) {
      IniLine line;
      line.begin = pos;
      const size_t newline = bytes.find('\n', pos);
      if (newline == std::string_view::npos) {
        line.content_end = line.end = bytes.size();
      } else {
        line.end = newline + 1;
        line.content_end = (newline > pos && bytes[newline - 1] == '\r') ? newline - 1 : newline;
      }
      ClassifyLine(bytes.substr(line.begin, line.content_end - line.begin), line);
      lines_.push_back(line);
      pos = line.end;
    }
  }

  const std::vector<IniLine>& lines() const { return lines_; }
  size_t content_begin() const { return content_begin_; }

  // Index of the first header line of section, or npos.
  size_t FindSection(std::string_view section) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].kind == LineKind::kSection && EqualsIgnoreAsciiCase(lines_[i].name, section)) return i;
    }
    return npos;
  }

  // Index of the line after the section that starts at header: the next header or the line count.
  size_t SectionLimit(size_t header) const {
    size_t i = header + 1;
    while (i < lines_.size() && lines_[i].kind != LineKind::kSection) ++i;
    return i;
  }

  // The last line of the section that holds content; blanks and comments after it are left to
  // whatever follows (typically they introduce the next section). The header when there is none.
  size_t LastContentLine(size_t header) const {
    size_t last = header;
    for (size_t i = header + 1; i < SectionLimit(header); ++i) {
      if (lines_[i].kind == LineKind::kKey || lines_[i].kind == LineKind::kOther) last = i;
    }
    return last;
  }

  // Index of the first key line named key inside the section at header, or npos.
  size_t FindKey(size_t header, std::string_view key) const {
    for (size_t i = header + 1; i < SectionLimit(header); ++i) {
      if (lines_[i].kind == LineKind::kKey && EqualsIgnoreAsciiCase(lines_[i].name, key)) return i;
    }
    return npos;
  }

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  std::vector<IniLine> lines_;
  size_t content_begin_ = 0;
};

std::string_view UnquoteValue(std::string_view raw) {
  std::string_view value = TrimBlanksAndTabs(raw);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// Files.

// The whole file into bytes, and its status into info when asked. Failed with ENOENT when there is
// no file, and with EINVAL when it is not a regular file.
Status ReadWholeFile(const std::string& path, std::string& bytes, struct stat* info = nullptr) {
  bytes.clear();
  // O_NONBLOCK: opening a FIFO put in place of the file must not hang; only regular files are read.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Status::FromErrno("read " + path);
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return Status::FromErrno("read " + path);
  if (!S_ISREG(status.st_mode)) return Status::Failed(EINVAL, "read " + path);
  if (info != nullptr) *info = status;
  bytes.reserve(static_cast<size_t>(status.st_size));
  char chunk[16384];
  for (;;) {
    const ssize_t count = read(fd.get(), chunk, sizeof(chunk));
    if (count == 0) return Status();
    if (count < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("read " + path);
    }
    bytes.append(chunk, static_cast<size_t>(count));
  }
}

// The process's file-creation mask, read without changing it (umask() would race other threads).
mode_t CurrentUmask() {
  std::string status;
  if (ReadWholeFile("/proc/self/status", status).ok()) {
    const size_t key = status.find("\nUmask:");
    if (key != std::string::npos) {
      return static_cast<mode_t>(std::strtoul(status.c_str() + key + 7, nullptr, 8) & 0777);
    }
  }
  return 022;
}

// Where a write lands: a symbolic link is followed, so the link itself stays in place.
StatusOr<std::string> ResolveWriteTarget(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return Status::FromErrno("resolve " + path);
  return std::string(resolved);
}

// Replaces target by bytes atomically: a temporary file beside it, synced, then renamed over it.
Status ReplaceFile(const std::string& folder, const std::string& target, int directory_fd,
                   std::string_view bytes, const struct stat* previous) {
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Hidden and without the ".ini" ending, so a left-over never counts as a site file.
  std::string temporary = folder + "/." + base + ".XXXXXX";
  UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno("create " + temporary);

  bool ok = true;
  if (previous != nullptr) {
    ok = fchmod(fd.get(), previous->st_mode & 07777) == 0;
    // A privileged process rewriting someone else's file keeps its owner.
    if (ok && geteuid() == 0) ok = fchown(fd.get(), previous->st_uid, previous->st_gid) == 0;
  } else {
    ok = fchmod(fd.get(), 0666 & ~CurrentUmask()) == 0;
  }
  ok = ok && WriteAll(fd.get(), bytes).ok() && fsync(fd.get()) == 0;
  ok = fd.Close().ok() && ok;
  ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    const Status failed = Status::FromErrno("write " + target);
    unlink(temporary.c_str());
    return failed;
  }
  fsync(directory_fd);  // makes the rename durable; the new file is in place either way
  return Status();
}

// An edit turns the file's bytes into the wanted ones. It returns false when nothing changes.
using IniEdit = std::function<bool(std::string& bytes)>;

// Reads, edits and replaces the file under an exclusive lock on its folder, so that writers of this
// layer, in any thread or process, never lose each other's changes. A missing file starts empty when
// create is set and needs no change otherwise; folders are never created.
Status EditFile(const std::string& path, bool create, const IniEdit& edit) {
  StatusOr<std::string> resolved = ResolveWriteTarget(path);
  if (!resolved.ok()) return resolved.status();
  const std::string target = std::move(resolved).value();
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));

  UniqueFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    if (!create && errno == ENOENT) return Status();
    return Status::FromErrno("open folder " + folder);
  }
  while (flock(directory.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Status::FromErrno("lock folder " + folder);
  }

  std::string bytes;
  struct stat previous {};
  const Status read = ReadWholeFile(target, bytes, &previous);
  const bool missing = read.error_number() == ENOENT;
  // Never overwrite a file that could not be read: its contents would be lost.
  if (!read.ok() && !missing) return read;
  if (missing && !create) return Status();
  if (!edit(bytes)) return Status();
  return ReplaceFile(folder, target, directory.get(), bytes, read.ok() ? &previous : nullptr);
}

bool HoldsAny(std::string_view text, std::string_view forbidden) {
  return text.find_first_of(forbidden) != std::string_view::npos;
}

// Names and values that would break the line structure, or turn a key line into a comment or a
// section header, are refused. NUL is refused too: the file format is plain text.
bool IsWritableSection(std::string_view section) { return !HoldsAny(section, std::string_view("\r\n\0]", 4)); }

bool IsWritableKey(std::string_view key) {
  return !key.empty() && key.front() != ';' && key.front() != '[' &&
         !HoldsAny(key, std::string_view("\r\n\0=", 4));
}

bool IsWritableValue(std::string_view value) { return !HoldsAny(value, std::string_view("\r\n\0", 3)); }

}  // namespace

// The bytes and the lines parsed from them, kept together: the lines' views point into bytes.
struct IniFile::Contents {
  explicit Contents(std::string file_bytes) : bytes(std::move(file_bytes)), document(bytes) {}
  const std::string bytes;
  const IniDocument document;
};

IniFile::IniFile() : contents_(std::make_shared<const Contents>(std::string())) {}

IniFile IniFile::Read(const std::string& path) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes).ok()) bytes.clear();
  return IniFile(std::make_shared<const Contents>(std::move(bytes)));
}

StatusOr<IniFile> IniFile::TryRead(const std::string& path) {
  std::string bytes;
  if (Status read = ReadWholeFile(path, bytes); !read.ok()) return read;
  return IniFile(std::make_shared<const Contents>(std::move(bytes)));
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key,
                                         size_t buffer_size) const {
  const IniDocument& document = contents_->document;
  const size_t header = document.FindSection(TrimBlanksAndTabs(section));
  if (header == IniDocument::npos) return std::nullopt;
  const size_t line = document.FindKey(header, TrimBlanksAndTabs(key));
  if (line == IniDocument::npos) return std::nullopt;
  if (buffer_size == 0) return std::string();
  return std::string(UnquoteValue(document.lines()[line].value).substr(0, buffer_size - 1));
}

std::string IniFile::Value(std::string_view section, std::string_view key, std::string_view default_value,
                           size_t buffer_size) const {
  if (buffer_size == 0) return "";
  if (std::optional<std::string> value = Find(section, key, buffer_size)) return std::move(*value);
  while (!default_value.empty() && default_value.back() == ' ') default_value.remove_suffix(1);
  return std::string(default_value.substr(0, buffer_size - 1));
}

std::vector<std::string> IniFile::SectionNames() const {
  std::vector<std::string> names;
  for (const IniLine& line : contents_->document.lines()) {
    if (line.kind == LineKind::kSection) names.emplace_back(line.name);
  }
  return names;
}

std::string ReadProfileString(const std::string& path, std::string_view section, std::string_view key,
                              std::string_view default_value, size_t buffer_size) {
  return IniFile::Read(path).Value(section, key, default_value, buffer_size);
}

Status WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view value) {
  section = TrimBlanksAndTabs(section);
  key = TrimBlanksAndTabs(key);
  if (!IsWritableSection(section) || !IsWritableKey(key) || !IsWritableValue(value)) {
    return Status::Failed(EINVAL, "write a refused key or value to " + path);
  }
  std::string key_line(key);
  key_line.append("=").append(value);

  return EditFile(path, /*create=*/true, [&](std::string& bytes) {
    const IniDocument document(bytes);
    const std::vector<IniLine>& lines = document.lines();
    const size_t header = document.FindSection(section);
    if (header == IniDocument::npos) {
      std::string added;
      if (bytes.size() > document.content_begin() && bytes.back() != '\n') added.append(kNewLineEnd);
      added.append("[").append(section).append("]").append(kNewLineEnd);
      added.append(key_line).append(kNewLineEnd);
      bytes.append(added);
      return true;
    }
    const size_t existing = document.FindKey(header, key);
    if (existing != IniDocument::npos) {
      const IniLine& line = lines[existing];
      if (std::string_view(bytes).substr(line.begin, line.content_end - line.begin) == key_line) return false;
      bytes.replace(line.begin, line.content_end - line.begin, key_line);  // its line end stays
      return true;
    }
    const IniLine& last = lines[document.LastContentLine(header)];
    std::string added;
    if (last.end == last.content_end) added.append(kNewLineEnd);  // last line of a file without end
    added.append(key_line).append(kNewLineEnd);
    bytes.insert(last.end, added);
    return true;
  });
}

Status DeleteProfileKey(const std::string& path, std::string_view section, std::string_view key) {
  section = TrimBlanksAndTabs(section);
  key = TrimBlanksAndTabs(key);
  return EditFile(path, /*create=*/false, [&](std::string& bytes) {
    const IniDocument document(bytes);
    const size_t header = document.FindSection(section);
    if (header == IniDocument::npos) return false;
    const size_t existing = document.FindKey(header, key);
    if (existing == IniDocument::npos) return false;
    const IniLine& line = document.lines()[existing];
    bytes.erase(line.begin, line.end - line.begin);
    return true;
  });
}

Status DeleteProfileSection(const std::string& path, std::string_view section) {
  section = TrimBlanksAndTabs(section);
  return EditFile(path, /*create=*/false, [&](std::string& bytes) {
    const IniDocument document(bytes);
    const size_t header = document.FindSection(section);
    if (header == IniDocument::npos) return false;
    const size_t begin = document.lines()[header].begin;
    const size_t end = document.lines()[document.LastContentLine(header)].end;
    bytes.erase(begin, end - begin);
    return true;
  });
}

}  // namespace kovra::platform
