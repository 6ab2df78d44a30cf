// Pages rows: one per distinct description text of a site.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "store/store.h"
#include "tracking/entity_db.h"
#include "tracking/entries.h"

namespace {

std::string_view page_text(const access_request *request) {
  return std::string_view(request->text, strnlen(request->text, sizeof request->text));
}

// *ran tells a select that could not run from one that found no page: only
// the latter may insert, or a page would get a second row.
int read_page_row(access_request *request, bool *ran) {
  char sql[128];
  std::snprintf(sql, sizeof sql, "select PageId from Pages where SiteId = %d and PageTitle = ?",
                request->site->id);
  *ran = false;
  if (!db_open_table(sql, "Select Failed @get_pageid_db", kw_db, {page_text(request)}))
    return -1;
  *ran = true;
  int32_t id = -1;
  if (db_eof(kw_db) || !db_getint(kw_db, "PageId", &id)) id = -1;
  db_close_table(kw_db);
  request->page_id = id;
  return id;
}

}  // namespace

int get_pageid_db(access_request *request) {
  bool ran;
  return read_page_row(request, &ran);
}

int lookup_page_db(access_request *request) {
  bool ran;
  int id = read_page_row(request, &ran);
  if (id > 0 || !ran) return id;

  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  char sql[128];
  std::snprintf(sql, sizeof sql, "INSERT INTO Pages (SiteId,PageTitle,DateInt) values (%d,?,%d)",
                request->site->id, date);
  if (!db_exec_query(sql, "Insert Failed @lookup_page_db", kw_db, {page_text(request)}))
    return -1;
  return get_pageid_db(request);
}
