// Keyword groups (KeyWords). The words of the group named by the AUTOBLOCK
// setting block a site automatically; the monitor reads them with its
// settings, so a change to that group is followed by a settings reload.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admin.h"
#include "args.h"
#include "monitor_link.h"
#include "store_open.h"

namespace {

// The monitor's readers keep 51 characters of a group name and a word.
constexpr size_t KEYWORD_MAX = 51;

int check_group(const admin_call &call, std::string_view group) {
  if (std::string e = check_text("GROUP", group, KEYWORD_MAX); !e.empty())
    return usage_error(call, e);
  return EXIT_DONE;
}

// Reloads the settings when group is the automatic-blocking group.
int reload_if_autoblock(const admin_call &call, admin_store &store, std::string_view group) {
  bool autoblock = false;
  sql_rows(store, "SELECT Value FROM Parameter WHERE Parameter = 'AUTOBLOCK'", {},
           [&](const store_row &row) { autoblock = autoblock || row.text(0) == group; });
  if (!autoblock) return EXIT_DONE;
  return reload_after_edit(call, "reload-params", {}, "its settings and the AUTOBLOCK words");
}

}  // namespace

int cmd_words_add(admin_call &call) {
  const std::string_view group = call.args[0];
  if (int rc = check_group(call, group)) return rc;
  std::vector<std::string_view> words;
  std::set<std::string_view> seen;
  for (size_t i = 1; i < call.args.size(); ++i) {
    if (std::string e = check_text("WORD '" + std::string(call.args[i]) + "'", call.args[i],
                                   KEYWORD_MAX);
        !e.empty())
      // An empty word would match every site.
      return usage_error(call, call.args[i].empty() ? "a WORD is empty" : e);
    if (seen.insert(call.args[i]).second) words.push_back(call.args[i]);
  }

  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  write_transaction tx(store);
  if (!tx.begin()) return failure(call, store_failure(store, "write"));
  int added = 0;
  for (std::string_view word : words) {
    long long there = 0;
    if (!sql_int(store, "SELECT COUNT(*) FROM KeyWords WHERE KeyWordGroup = ? AND KeyWord = ?",
                 {group, word}, 0, &there))
      return failure(call, store_failure(store, "write"));
    if (there) {
      say(std::string(group) + ": '" + std::string(word) + "' is there already");
      continue;
    }
    if (!sql_run(store, "INSERT INTO KeyWords (KeyWordGroup, KeyWord) VALUES (?, ?)",
                 {group, word}))
      return failure(call, store_failure(store, "write"));
    ++added;
  }
  if (!tx.commit()) return failure(call, store_failure(store, "write"));
  say(std::string(group) + ": " + std::to_string(added) + (added == 1 ? " word" : " words") +
      " added");
  return added ? reload_if_autoblock(call, store, group) : EXIT_DONE;
}

int cmd_words_remove(admin_call &call) {
  const std::string_view group = call.args[0], word = call.args[1];
  if (int rc = check_group(call, group)) return rc;
  if (std::string e = check_text("WORD", word, KEYWORD_MAX); !e.empty())
    return usage_error(call, e);
  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  write_transaction tx(store);
  int removed = 0;
  if (!tx.begin() ||
      !sql_run(store, "DELETE FROM KeyWords WHERE KeyWordGroup = ? AND KeyWord = ?",
               {group, word}, &removed))
    return failure(call, store_failure(store, "write"));
  if (removed == 0)
    return failure(call, std::string(group) + " has no word '" + std::string(word) +
                             "'; nothing changed");
  if (!tx.commit()) return failure(call, store_failure(store, "write"));
  say(std::string(group) + ": '" + std::string(word) + "' removed");
  return reload_if_autoblock(call, store, group);
}

int cmd_words_list(admin_call &call) {
  const bool one = !call.args.empty();
  if (one)
    if (int rc = check_group(call, call.args[0])) return rc;
  admin_store store;
  if (int rc = open_store(call, false, &store)) return rc;
  std::vector<std::pair<std::string, std::string>> rows;
  auto take = [&](const store_row &row) { rows.emplace_back(row.text(0), row.text(1)); };
  const bool ok =
      one ? sql_rows(store, "SELECT KeyWordGroup, KeyWord FROM KeyWords WHERE KeyWordGroup = ?",
                     {call.args[0]}, take)
          : sql_rows(store, "SELECT KeyWordGroup, KeyWord FROM KeyWords", {}, take);
  if (!ok) return failure(call, store_failure(store, "read"));
  // By group and word, byte by byte: the stores' orders of a text differ
  // (a PostgreSQL database sorts by its locale), and neither keeps the
  // order the words were added in.
  std::sort(rows.begin(), rows.end());
  out_table t;
  t.columns = {"group", "word"};
  for (const auto &[g, w] : rows) t.rows.push_back({text_cell(g), text_cell(w)});
  print_table(t, call.format);
  return EXIT_DONE;
}
