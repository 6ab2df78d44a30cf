// The reports' counts, made anew from XRef in one transaction, and the
// start-up step that adds what an older store lacks. Plain SQL that SQLite
// and PostgreSQL both run, every value bound.
//
// Each report's per-day rows are counted from XRef with one GROUP BY, as
// the report runner counts the rows it reads (reports/report_run.cpp): a
// missing key is 0, a blocked access has Violation 1, a stamp is the date
// times a million plus the time. The rows over all the days are summed
// from the per-day ones, which are far fewer than the accesses. Rows
// without a date are left out of the counts, so that a store holding any
// makes the reports count XRef itself (ReportCounted.Accesses falls short).
#include "store/report_counts.h"

#include <cstring>
#include <string>
#include <utility>

#include "store/schema_text.h"

namespace {

#define STAMP "x.DateInt * 1000000 + COALESCE(x.TimeInt, 0)"
#define COUNTED_COLUMNS                                                                 \
  "COUNT(*), SUM(CASE WHEN x.Violation = 1 THEN 1 ELSE 0 END), MIN(" STAMP "), MAX(" STAMP \
  ")"
#define COUNTED_ROWS "FROM XRef x WHERE x.ID <= ? AND x.DateInt IS NOT NULL"
#define INSERT_COUNTS                                                                    \
  "INSERT INTO ReportCounts (Report, DateInt, Key1, Key2, Accesses, Blocked, FirstStamp, " \
  "LastStamp) "

struct per_day {
  int code;
  const char *sql;
};

// Each binds the code, then the last ID counted.
const per_day PER_DAY[] = {
    {COUNTS_SITES, INSERT_COUNTS "SELECT ?, x.DateInt, COALESCE(x.SiteId, 0), 0, " COUNTED_COLUMNS
                                 " " COUNTED_ROWS " GROUP BY x.DateInt, COALESCE(x.SiteId, 0)"},
    {COUNTS_WORKSTATIONS,
     INSERT_COUNTS "SELECT ?, x.DateInt, COALESCE(x.WorkStationId, 0), 0, " COUNTED_COLUMNS
                   " " COUNTED_ROWS " GROUP BY x.DateInt, COALESCE(x.WorkStationId, 0)"},
    // The users report leaves out the accesses without a user.
    {COUNTS_USERS, INSERT_COUNTS "SELECT ?, x.DateInt, x.UserId, 0, " COUNTED_COLUMNS
                                 " " COUNTED_ROWS " AND x.UserId > 0 GROUP BY x.DateInt, x.UserId"},
    {COUNTS_PAGES, INSERT_COUNTS "SELECT ?, x.DateInt, COALESCE(x.PageId, 0), 0, " COUNTED_COLUMNS
                                 " " COUNTED_ROWS " GROUP BY x.DateInt, COALESCE(x.PageId, 0)"},
    {COUNTS_DAYS, INSERT_COUNTS "SELECT ?, x.DateInt, x.DateInt, 0, " COUNTED_COLUMNS
                                " " COUNTED_ROWS " GROUP BY x.DateInt"},
    {COUNTS_HOURS,
     INSERT_COUNTS "SELECT ?, x.DateInt, x.DateInt, COALESCE(x.TimeInt, 0) / 10000, " COUNTED_COLUMNS
                   " " COUNTED_ROWS " GROUP BY x.DateInt, COALESCE(x.TimeInt, 0) / 10000"},
};

// The keyed reports' rows over every day: code + COUNTS_ALL_DAYS, from code.
const int ALL_DAYS_OF[] = {COUNTS_SITES, COUNTS_WORKSTATIONS, COUNTS_USERS, COUNTS_PAGES};

int count_all(DBHANDLE db) {
  const char *const failed = "Failed to make the report counts.";
  if (!db_exec_query("DELETE FROM ReportCounts", failed, db) ||
      !db_exec_query("DELETE FROM ReportCounted", failed, db) ||
      !db_exec_query("INSERT INTO ReportCounted (LastId, Accesses, FirstDate, LastDate) "
                     "SELECT (SELECT COALESCE(MAX(ID), 0) FROM XRef), COUNT(*), "
                     "COALESCE(MIN(DateInt), 0), COALESCE(MAX(DateInt), 0) FROM XRef "
                     "WHERE DateInt IS NOT NULL",
                     failed, db))
    return 0;
  int64_t last_id = 0;
  const bool read = db_open_table("SELECT LastId FROM ReportCounted", failed, db) && !db_eof(db) &&
                    db_getint64_at(db, 0, &last_id);
  db_close_table(db);
  if (!read) return 0;
  for (const per_day &p : PER_DAY)
    if (!db_exec_query(p.sql, failed, db, {p.code, static_cast<long long>(last_id)})) return 0;
  for (int code : ALL_DAYS_OF)
    if (!db_exec_query(INSERT_COUNTS
                       "SELECT ?, 0, Key1, Key2, SUM(Accesses), SUM(Blocked), MIN(FirstStamp), "
                       "MAX(LastStamp) FROM ReportCounts WHERE Report = ? GROUP BY Key1, Key2",
                       failed, db, {code + COUNTS_ALL_DAYS, code}))
      return 0;
  return 1;
}

// What the start-up step adds, tables before their indexes, and why, for
// its log line.
struct added_object {
  const char *kind;  // "table", "index", "unique index" or "column" (Table.Column)
  const char *name;
  const char *why;
  const char *without = "the reports are the same without it, only slower";
};
const char *const WITHOUT_HOSTS = "the accesses' host names are not kept without it";
const char *const WITHOUT_HOST_BLOCKS = "host names cannot be blocked by name without it";
const added_object ADDED[] = {
    {"index", "XRef_Blocked", "the blocked report reads it"},
    {"table", "ReportCounts", "the reports read its counts, made by the daily cleanup"},
    {"index", "ReportCounts_Report_DateInt", "the reports read the counts through it"},
    {"index", "ReportCounts_Report_Key", "the reports sum the counts of many days through it"},
    {"table", "ReportCounted", "what the report counts hold"},
    {"table", "Hosts", "the host names sites are reached by", WITHOUT_HOSTS},
    {"unique index", "Hosts_SiteId_HostName", "a site's host name is one row", WITHOUT_HOSTS},
    {"index", "Hosts_HostName", "the host names are read by name through it", WITHOUT_HOSTS},
    {"column", "XRef.HostId", "an access's host name", WITHOUT_HOSTS},
    {"table", "HostBlocks", "the host names blocked by name", WITHOUT_HOST_BLOCKS},
    {"unique index", "HostBlocks_Pattern", "a blocked name is one row", WITHOUT_HOST_BLOCKS},
};

// The column's table and name of a "column" entry.
std::pair<std::string, std::string> column_of(const added_object &o) {
  const std::string name = o.name;
  const size_t dot = name.find('.');
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The statement of the schema text that makes name, with IF NOT EXISTS;
// empty when the text has none.
std::string statement_of(const char *schema, const added_object &o, bool postgres) {
  if (std::strcmp(o.kind, "column") == 0) {
    // Every added column is a number that is 0 in the older rows.
    const auto [table, column] = column_of(o);
    return "ALTER TABLE " + table + " ADD COLUMN " + (postgres ? "IF NOT EXISTS " : "") + column +
           " INTEGER DEFAULT 0";
  }
  const std::string text = schema;
  const char *verb = std::strcmp(o.kind, "table") == 0   ? "CREATE TABLE"
                     : std::strcmp(o.kind, "index") == 0 ? "CREATE INDEX"
                                                         : "CREATE UNIQUE INDEX";
  const std::string head =
      std::string(verb) + " " + o.name + (std::strcmp(o.kind, "table") == 0 ? " (" : " ON ");
  const size_t at = text.find(head);
  if (at == std::string::npos) return {};
  const size_t end = text.find(';', at);
  if (end == std::string::npos) return {};
  const size_t verb_size = std::strlen(verb);
  return text.substr(at, verb_size) + " IF NOT EXISTS" +
         text.substr(at + verb_size, end - at - verb_size);
}

// 1 the store has it, 0 it has not, -1 it could not be asked (logged).
int has_object(DBHANDLE db, const added_object &o) {
  if (std::strcmp(o.kind, "table") == 0) {
    std::string missing;
    return db_has_tables(db, {o.name}, &missing);
  }
  if (std::strcmp(o.kind, "column") == 0) {
    const auto [table, column] = column_of(o);
    const char *sql = db_is_postgres(db)
                          ? "SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                            "current_schema() AND lower(table_name) = lower(?) AND "
                            "lower(column_name) = lower(?)"
                          : "SELECT count(*) FROM pragma_table_info(?) WHERE lower(name) = lower(?)";
    int64_t found = -1;
    const int opened = db_open_table(sql, "Cannot read the store's columns @store_add_missing", db,
                                     {table, column});
    if (opened && !db_eof(db)) db_getint64_at(db, 0, &found);
    db_close_table(db);
    if (!opened || found < 0) return -1;
    return found > 0 ? 1 : 0;
  }
  const char *sql = db_is_postgres(db)
                        ? "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() "
                          "AND lower(indexname) = lower(?)"
                        : "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                          "lower(name) = lower(?)";
  int64_t found = -1;
  const int opened = db_open_table(sql, "Cannot read the store's indexes @store_add_missing", db,
                                   {o.name});
  if (opened && !db_eof(db)) db_getint64_at(db, 0, &found);
  db_close_table(db);
  if (!opened || found < 0) return -1;
  return found > 0 ? 1 : 0;
}

}  // namespace

int report_counts_rebuild(DBHANDLE db) {
  if (!db_exec_query("BEGIN", "Failed to begin the report counts.", db)) return 0;
  if (count_all(db) && db_exec_query("COMMIT", "Failed to commit the report counts.", db)) return 1;
  db_exec_query("ROLLBACK", "Failed to keep the old report counts.", db);
  return 0;
}

int store_add_missing(DBHANDLE db, LOGHANDLE log) {
  const char *schema = db_is_postgres(db) ? kw_schema_pg_sql : kw_schema_sql;
  int all = 1;
  for (const added_object &o : ADDED) {
    const int has = has_object(db, o);
    if (has == 1) continue;
    const std::string sql = statement_of(schema, o, db_is_postgres(db) != 0);
    if (has < 0 || sql.empty() ||
        !db_exec_query(sql.c_str(), "Failed to add to the store @store_add_missing", db)) {
      logit(log, "Store: could not add %s %s (%s); %s", o.kind, o.name, o.why, o.without);
      all = 0;
      continue;
    }
    logit(log, "Store: added %s %s (%s)", o.kind, o.name, o.why);
  }
  return all;
}
