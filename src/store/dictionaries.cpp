// The keyword dictionaries as lists of text: the group names for the
// console, and the words of one group for the console and the BLOCKLIST.
#include <cstring>

#include "base/logs.h"
#include "store/store.h"

namespace {

constexpr size_t WORD_SIZE = 52;  // group names and keywords keep 51 characters

// Appends word and '\n' when both fit with the terminator; 0 when not, and
// out is left as it was, so a list that is cut holds whole words only.
int append_line(char *out, size_t capacity, const char *word) {
  size_t used = strnlen(out, capacity);
  size_t len = std::strlen(word);
  if (used + len + 2 > capacity) return 0;
  std::memcpy(out + used, word, len);
  out[used + len] = '\n';
  out[used + len + 1] = '\0';
  return 1;
}

// Walks the open result set appending one column per row. 0 when the list
// had to be cut (logged with the caller's name).
int append_rows(const char *column, char *out, size_t capacity, const char *where,
                bool skip_empty) {
  for (; !db_eof(kw_db); db_nextrec(kw_db)) {
    char word[WORD_SIZE] = "";
    if (!db_getchar(kw_db, column, word, sizeof word)) word[0] = '\0';  // null: empty line
    if (skip_empty && word[0] == '\0') continue;
    if (!append_line(out, capacity, word)) {
      logit(err_log, "Dictionary list cut at %d bytes @%s", static_cast<int>(strnlen(out, capacity)),
            where);
      return 0;
    }
  }
  return 1;
}

int read_words(const char *group, char *out, size_t capacity, bool skip_empty) {
  if (!group || !out || capacity == 0) return 0;
  if (!db_open_table("SELECT KeyWord FROM KeyWords WHERE KeyWordGroup = ?",
                     "Select failed @read_dictionary_list_db", kw_db, {group}))
    return 0;
  try {
    append_rows("KeyWord", out, capacity, "read_dictionary_list_db", skip_empty);
  } catch (const db_read_error &) {
    // What was read so far stays: a partial list still blocks.
    logit(err_log, "Error : Get Field failed @read_dictionary_list_db");
  }
  db_close_table(kw_db);
  return 1;
}

}  // namespace

int read_dictionaries_db(char *out, size_t capacity) {
  if (!out || capacity == 0) return 0;
  // In name order, a group without a name first, as the grouping itself
  // gives them on SQLite; PostgreSQL may group by hashing, in no order.
  if (!db_open_table("SELECT KeyWords.KeyWordGroup FROM KeyWords GROUP BY KeyWords.KeyWordGroup "
                     "ORDER BY KeyWords.KeyWordGroup NULLS FIRST;",
                     "Select failed @read_dictionaries_db", kw_db))
    return 0;
  try {
    append_rows("KeyWordGroup", out, capacity, "read_dictionaries_db", false);
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @read_dictionaries_db");
    out[0] = '\0';
    db_close_table(kw_db);
    return 0;
  }
  db_close_table(kw_db);
  return 1;
}

int read_dictionary_list_db(const char *group, char *out, size_t capacity) {
  return read_words(group, out, capacity, false);
}

int read_blocklist_db(const char *group, char *out, size_t capacity) {
  return read_words(group, out, capacity, true);
}
