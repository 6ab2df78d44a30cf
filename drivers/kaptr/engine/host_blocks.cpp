// Blocked host names: one set of exact names and one of the names whose
// every subdomain is blocked; a name is looked up as itself, then each of
// its parents in the second set.
#include "engine/host_blocks.h"

#include <new>
#include <string>
#include <unordered_set>

#include "apps/host_names.h"

namespace {

// Looked up by string_view without a copy.
struct text_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using name_set = std::unordered_set<std::string, text_hash, std::equal_to<>>;

name_set exact, under;
size_t capacity = 0;

}  // namespace

void host_blocks_start(size_t n) {
  host_blocks_stop();
  capacity = n;
}

void host_blocks_stop() {
  name_set().swap(exact);
  name_set().swap(under);
  capacity = 0;
}

int host_blocks_record(const device_host_block *record) {
  if (record->code != DEV_HOST_BLOCK && record->code != DEV_HOST_OPEN) return 0;
  char pattern[HOST_TEXT_SIZE];
  size_t len = 0;
  if (!host_pattern_normalise(record->pattern, pattern, &len)) return 0;
  const std::string_view p(pattern, len);
  const bool wildcard = p.substr(0, 2) == "*.";
  name_set &set = wildcard ? under : exact;
  const std::string_view name = wildcard ? p.substr(2) : p;
  // A block with level 0 opens, as a workstation's restriction with 0 does.
  if (record->code == DEV_HOST_OPEN || record->value == 0) {
    const auto it = set.find(name);
    if (it != set.end()) set.erase(it);
    return 1;
  }
  if (set.find(name) != set.end()) return 1;
  if (exact.size() + under.size() >= capacity) return -1;
  try {
    set.emplace(name);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 1;
}

bool host_blocks_match(std::string_view name) {
  if (exact.empty() && under.empty()) return false;
  if (exact.find(name) != exact.end()) return true;
  for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1))
    if (under.find(name.substr(dot + 1)) != under.end()) return true;
  return false;
}

size_t host_blocks_size() { return exact.size() + under.size(); }
