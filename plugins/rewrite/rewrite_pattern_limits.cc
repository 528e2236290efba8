#include "plugins/rewrite/rewrite_pattern_limits.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kovra::plugins::rewrite {
namespace {

// The last item read (a character, a bracket expression or a group) and what repeating it costs.
struct Item {
  bool present = false;
  bool repeated = false;  // a repetition operator follows it already
  int nesting = 0;        // repetitions applied to it or inside it, counted along the deepest chain
  uint64_t size = 0;      // items it stands for after expansion
};

// A group being read: the cost of what it holds so far.
struct Group {
  int nesting = 0;
  uint64_t size = 0;
  Item last;

  void Close() {
    if (!last.present) return;
    nesting = std::max(nesting, last.nesting);
    size += last.size;
    last = Item{};
  }
  void Begin(int item_nesting, uint64_t item_size) {
    Close();
    last = Item{true, false, item_nesting, item_size};
  }
};

// The end of a bracket expression starting at open ("["), or npos. "]" right after "[" or "[^" is a
// member; "[:", "[." and "[=" open a class, a collating symbol or an equivalence class up to ":]",
// ".]" or "=]".
size_t BracketEnd(std::string_view pattern, size_t open) {
  size_t i = open + 1;
  if (i < pattern.size() && pattern[i] == '^') ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;
  while (i < pattern.size()) {
    if (pattern[i] == ']') return i;
    if (pattern[i] == '[' && i + 1 < pattern.size() &&
        (pattern[i + 1] == ':' || pattern[i + 1] == '.' || pattern[i + 1] == '=')) {
      const char closing[3] = {pattern[i + 1], ']', '\0'};
      size_t end = pattern.find(closing, i + 2);
      if (end == std::string_view::npos) return std::string_view::npos;
      i = end + 2;
      continue;
    }
    ++i;
  }
  return std::string_view::npos;
}

// An interval "{m}", "{m,}" or "{m,n}" at open: its end and the copies regcomp makes of the item
// (n, or m + 1 when unbounded). False when the text is no interval.
bool ReadInterval(std::string_view pattern, size_t open, size_t& end, uint64_t& copies) {
  uint64_t numbers[2] = {0, 0};
  int digits[2] = {0, 0};
  int field = 0;
  bool comma = false;
  for (size_t i = open + 1; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c >= '0' && c <= '9') {
      if (++digits[field] > 6) return false;
      numbers[field] = numbers[field] * 10 + static_cast<uint64_t>(c - '0');
    } else if (c == ',' && !comma) {
      comma = true;
      field = 1;
    } else if (c == '}') {
      if (digits[0] == 0) return false;
      end = i;
      copies = !comma ? numbers[0] : digits[1] == 0 ? numbers[0] + 1 : numbers[1];
      copies = std::max<uint64_t>(copies, 1);
      return true;
    } else {
      return false;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> PatternRefusal(std::string_view pattern) {
  if (pattern.size() > kMaxPatternText) {
    return "pattern longer than " + std::to_string(kMaxPatternText) + " bytes";
  }
  std::vector<Group> groups(1);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    Group& group = groups.back();
    uint64_t copies = 0;  // set for a repetition operator
    size_t interval_end = 0;
    switch (c) {
      case '\\':
        group.Begin(0, 1);
        ++i;  // the escaped character is the item
        continue;
      case '[': {
        const size_t end = BracketEnd(pattern, i);
        if (end == std::string_view::npos) return std::nullopt;  // regcomp refuses it
        group.Begin(0, 1);
        i = end;
        continue;
      }
      case '(':
        group.Close();
        groups.emplace_back();
        continue;
      case ')': {
        if (groups.size() == 1) {  // an unmatched ")" stands for itself
          group.Begin(0, 1);
          continue;
        }
        Group closed = groups.back();
        closed.Close();
        groups.pop_back();
        groups.back().Begin(closed.nesting, std::max<uint64_t>(closed.size, 1));
        continue;
      }
      case '|':
      case '^':
      case '$':
        group.Close();
        group.size += 1;
        continue;
      case '*':
      case '?':
        copies = 1;
        break;
      case '+':
        copies = 2;  // "x+" is compiled as "xx*"
        break;
      case '{':
        if (!ReadInterval(pattern, i, interval_end, copies)) {
          group.Begin(0, 1);
          continue;
        }
        break;
      default:
        group.Begin(0, 1);
        continue;
    }
    // A repetition operator.
    Item& item = group.last;
    if (!item.present) {  // nothing to repeat: regcomp takes it as a character or refuses it
      group.Begin(0, 1);
      if (c == '{') i = interval_end;
      continue;
    }
    if (item.repeated) return std::string("stacked repetition operators");
    item.repeated = true;
    item.nesting += 1;
    item.size *= copies;
    if (item.nesting > kMaxRepetitionNesting) return std::string("repetitions nested too deeply");
    if (item.size > kMaxPatternExpansion) return std::string("repetitions expand too far");
    if (c == '{') i = interval_end;
  }
  while (groups.size() > 1) {  // an unclosed group: regcomp refuses it; count it anyway
    Group closed = groups.back();
    closed.Close();
    groups.pop_back();
    groups.back().Begin(closed.nesting, std::max<uint64_t>(closed.size, 1));
  }
  groups.back().Close();
  if (groups.back().size > kMaxPatternExpansion) return std::string("repetitions expand too far");
  return std::nullopt;
}

}  // namespace kovra::plugins::rewrite
