// Pages rows: one per distinct description text of a site.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "store/store.h"
#include "tracking/entity_db.h"
#include "tracking/entries.h"

namespace {

// Pages this monitor has made or found in a pass on PostgreSQL since the
// last lost batch and the last daily cleanup (site key, then text): their
// access rows find them without a statement to make them. A page is
// removed only with its site or, unreferenced, past the days kept, and
// one seen that recently is neither. Bounded: emptied when full.
constexpr size_t KNOWN_PAGES = 100000;
std::unordered_set<std::string> known_pages;

std::string_view page_text(const access_request *request) {
  return std::string_view(request->text, strnlen(request->text, sizeof request->text));
}

// *ran tells a select that could not run from one that found no page: only
// the latter may insert, or a page would get a second row.
int read_page_row(access_request *request, bool *ran) {
  *ran = false;
  if (!db_open_table("select PageId from Pages where SiteId = ? and PageTitle = ?",
                     "Select Failed @get_pageid_db", kw_db,
                     {request->site->id, page_text(request)}))
    return -1;
  *ran = true;
  int32_t id = -1;
  if (db_eof(kw_db) || !db_getint(kw_db, "PageId", &id)) id = -1;
  db_close_table(kw_db);
  request->page_id = id;
  return id;
}

}  // namespace

void forget_known_pages() { known_pages.clear(); }

int get_pageid_db(access_request *request) {
  bool ran;
  return read_page_row(request, &ran);
}

int lookup_page_db(access_request *request) {
  if (db_defers_writes(kw_db)) {
    // A pass on PostgreSQL reads nothing for its pages: the row is made
    // if it is missing, without a read-back, at the pass's end in the
    // order of its key (two monitors' passes making the same pages never
    // wait on each other in a circle), and the access row finds it by
    // site and text (page_id 0, see insert_pagexref_db). A page that is
    // there takes no lock and no number of the sequence.
    int32_t date = 0, time = 0;
    db_datetime_int(&date, &time);
    const std::string_view text = page_text(request);
    char site[16];
    std::snprintf(site, sizeof site, "1%010d", request->site->id);
    std::string order(site);
    order.append(text);
    request->page_id = 0;
    if (known_pages.size() >= KNOWN_PAGES) known_pages.clear();
    // Known once this pass commits; a lost one forgets them all.
    if (!known_pages.insert(order).second) return 1;
    return db_exec_last("INSERT INTO Pages (SiteId,PageTitle,DateInt) SELECT ?,?,? WHERE NOT EXISTS "
                        "(SELECT 1 FROM Pages WHERE SiteId = ? AND PageTitle = ?) ON CONFLICT DO NOTHING",
                        "Insert Failed @lookup_page_db", kw_db, order,
                        {request->site->id, text, date, request->site->id, text})
               ? 1
               : -1;
  }
  bool ran;
  int id = read_page_row(request, &ran);
  if (id > 0 || !ran) return id;

  // Another monitor may have made the row since the read: the insert
  // yields to it, and the read-back finds it.
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  db_new_row_turn(kw_db);
  if (!db_exec_query("INSERT INTO Pages (SiteId,PageTitle,DateInt) values (?,?,?) "
                     "ON CONFLICT DO NOTHING",
                     "Insert Failed @lookup_page_db", kw_db,
                     {request->site->id, page_text(request), date}))
    return -1;
  return get_pageid_db(request);
}
