// The HostBlocks rows, and the driver's list of blocked host names kept in
// step with them.
#include "tracking/host_blocks.h"

#include <cctype>
#include <cstdint>
#include <map>

#include "base/logs.h"
#include "base/printable.h"
#include "device/channel.h"
#include "store/store.h"

namespace {

constexpr size_t HOST_PATTERN_MAX = DEV_HOST_PATTERN_MAX;  // 251
constexpr size_t HOST_LABEL_MAX = 63;
constexpr int HOST_BLOCK_LEVEL = 2;

// The patterns as the driver was last told them, with their levels.
std::map<std::string, int> told;

bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void refuse(std::string_view text, const char *what) {
  char shown[HOST_PATTERN_MAX + 16];
  printable_text(text.data(), text.size() < HOST_PATTERN_MAX ? text.size() : HOST_PATTERN_MAX, shown,
                 sizeof shown);
  logit(err_log, "Host %s refused: [%s] is not a host name, nor *. and one", what, shown);
}

}  // namespace

int host_pattern_check(std::string_view text, std::string *out) {
  out->clear();
  if (text.empty() || text.size() > HOST_PATTERN_MAX) return 0;
  std::string p;
  p.reserve(text.size());
  for (char c : text) p.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view name(p);
  if (name.substr(0, 2) == "*.") name.remove_prefix(2);
  if (name.empty()) return 0;
  size_t label = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      if (label == 0) return 0;  // an empty label
      label = 0;
      continue;
    }
    if (!host_name_char(c) || ++label > HOST_LABEL_MAX) return 0;
  }
  if (label == 0) return 0;  // ends with a dot
  *out = std::move(p);
  return 1;
}

int block_host_db(std::string_view text, int automatic) {
  std::string pattern;
  if (!host_pattern_check(text, &pattern)) {
    refuse(text, "block");
    return 0;
  }
  vprint("BLOCK HOST:[%s]%s\n", pattern.c_str(), automatic ? " (auto)" : "");
  int32_t today = 0, now = 0;
  db_datetime_int(&today, &now);
  db_exec_query("INSERT INTO HostBlocks (Pattern, Level, DateInt, TimeInt) VALUES (?,?,?,?) "
                "ON CONFLICT DO NOTHING",
                "Insert Failed @block_host_db", kw_db, {pattern, HOST_BLOCK_LEVEL, today, now});
  told[pattern] = HOST_BLOCK_LEVEL;
  device_write_host(DEV_HOST_BLOCK, pattern, HOST_BLOCK_LEVEL);
  return 1;
}

int open_host_db(std::string_view text) {
  std::string pattern;
  if (!host_pattern_check(text, &pattern)) {
    refuse(text, "open");
    return 0;
  }
  vprint("OPEN HOST:[%s]\n", pattern.c_str());
  db_exec_query("DELETE FROM HostBlocks WHERE Pattern = ?", "Delete Failed @open_host_db", kw_db,
                {pattern});
  told.erase(pattern);
  device_write_host(DEV_HOST_OPEN, pattern, 0);
  return 1;
}

int load_host_blocks_db(int tell_all) {
  if (!db_open_table("SELECT Pattern, Level FROM HostBlocks ORDER BY Pattern",
                     "Select Failed @load_host_blocks_db", kw_db))
    return 0;
  std::map<std::string, int> rows;
  try {
    for (; !db_eof(kw_db); db_nextrec(kw_db)) {
      char text[HOST_PATTERN_MAX + 2] = "";
      int32_t level = HOST_BLOCK_LEVEL;
      if (!db_getchar(kw_db, "Pattern", text, sizeof text)) continue;
      if (!db_getint(kw_db, "Level", &level)) level = HOST_BLOCK_LEVEL;
      std::string pattern;
      // A row written by hand that the driver would refuse is left out.
      if (!host_pattern_check(text, &pattern)) {
        refuse(text, "block");
        continue;
      }
      rows[pattern] = level;
    }
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @load_host_blocks_db");
  }
  db_close_table(kw_db);
  if (!tell_all)
    for (const auto &[pattern, level] : told)
      if (!rows.count(pattern)) device_write_host(DEV_HOST_OPEN, pattern, 0);
  for (const auto &[pattern, level] : rows) {
    const auto was = told.find(pattern);
    if (tell_all || was == told.end() || was->second != level)
      device_write_host(DEV_HOST_BLOCK, pattern, static_cast<uint32_t>(level));
  }
  told = std::move(rows);
  return 1;
}

bool host_is_blocked(std::string_view pattern) { return told.count(std::string(pattern)) > 0; }
