// The store's one PostgreSQL connection: server-side prepared statements
// found again by their text, the one open result set (held whole by the
// client, so statements may run while it is walked), column reads by
// name, and the same log lines of a failed statement as the SQLite side.
#include <libpq-fe.h>
#include <strings.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/db_postgres.h"

namespace {

constexpr size_t kStatementCacheSize = 128;
// Type OIDs of the values bound (pg_type.h); a text is left to the server
// to type from where it is used, as SQLite's affinity would.
constexpr Oid kInt8Oid = 20;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kBoolOid = 16;

struct result_deleter {
  void operator()(PGresult *r) const { PQclear(r); }
};
using result_ptr = std::unique_ptr<PGresult, result_deleter>;

struct cached_statement {
  std::string key;   // the text, then the kinds of its values
  std::string name;  // the server's name for it
};
using statement_list = std::list<cached_statement>;  // most recently used first

}  // namespace

struct pg_database {
  PGconn *conn = nullptr;
  LOGHANDLE log = nullptr;
  statement_list cache;
  std::unordered_map<std::string_view, statement_list::iterator> by_key;
  long long next_name = 0;

  result_ptr result;
  int row = 0;
  int rows = 0;

  db_statement_counts counts{};
  bool in_batch = false;
  bool batch_lost = false;

  // A lost connection: statements are refused (and counted) until a
  // reconnect succeeds, tried at once and then at doubling intervals.
  std::string shown;  // the store's name without its password
  bool lost = false;
  std::chrono::steady_clock::time_point next_try{};
  std::chrono::seconds backoff{0};
  long long not_stored = 0;

  db_failure last_failure;
  long long changes = 0;
};

namespace {

// The server's primary message, one line; the connection's when there is
// no result (a lost connection).
std::string reason_of(PGconn *conn, const PGresult *r) {
  const char *text = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string out = text && *text ? text : PQerrorMessage(conn);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // libpq's own messages may run over lines ("...failed: ...\n\tIs the
  // server running...?"); a log line is one line.
  for (char &c : out)
    if (c == '\n' || c == '\t') c = ' ';
  if (out.empty()) out = "no answer from the server";
  return out;
}

// The same kinds as the SQLite side's, from the statement's SQLSTATE.
db_failure_kind kind_of_state(const PGresult *r) {
  const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return DB_FAIL_OTHER;
  // lock_not_available, query_canceled (a time-out), deadlock_detected,
  // serialization_failure.
  for (const char *busy : {"55P03", "57014", "40P01", "40001"})
    if (std::strcmp(state, busy) == 0) return DB_FAIL_BUSY;
  if (std::strcmp(state, "25006") == 0) return DB_FAIL_READ_ONLY;  // read_only_sql_transaction
  return DB_FAIL_OTHER;
}

void note(pg_database *pg, db_failure_kind kind, const std::string &reason) {
  pg->last_failure = db_failure{kind, reason};
}

bool command_ok(const PGresult *r) {
  ExecStatusType s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// A command without values; false with the reason when it fails.
bool run_simple(pg_database *pg, const char *sql, std::string *reason) {
  result_ptr r(PQexec(pg->conn, sql));
  if (r && command_ok(r.get())) return true;
  *reason = reason_of(pg->conn, r.get());
  return false;
}

void ignore_notice(void *, const char *) {}

void evict_one(pg_database *pg) {
  if (pg->cache.empty()) return;
  auto it = std::prev(pg->cache.end());
  std::string sql = "DEALLOCATE " + it->name;
  result_ptr r(PQexec(pg->conn, sql.c_str()));  // a failure leaves a name unused, no more
  pg->by_key.erase(std::string_view(it->key));
  pg->cache.erase(it);
}

// The prepared statement for this text and these kinds of values.
bool acquire(pg_database *pg, const char *sql, const std::string &key, int values,
             const std::vector<Oid> &types, std::string *name, std::string *reason,
             db_failure_kind *kind) {
  auto found = pg->by_key.find(std::string_view(key));
  if (found != pg->by_key.end()) {
    pg->cache.splice(pg->cache.begin(), pg->cache, found->second);
    *name = found->second->name;
    pg->counts.hits++;
    return true;
  }
  int markers = 0;
  std::string text = pg_numbered_markers(sql, std::strlen(sql), &markers);
  if (markers != values) {
    *reason = "statement has " + std::to_string(markers) + " parameter markers, " +
              std::to_string(values) + " values given";
    return false;
  }
  std::string fresh = "vs" + std::to_string(++pg->next_name);
  result_ptr r(PQprepare(pg->conn, fresh.c_str(), text.c_str(), values,
                         types.empty() ? nullptr : types.data()));
  if (!r || !command_ok(r.get())) {
    *reason = reason_of(pg->conn, r.get());
    *kind = kind_of_state(r.get());
    return false;
  }
  pg->counts.prepares++;
  if (pg->cache.size() >= kStatementCacheSize) evict_one(pg);
  pg->cache.push_front(cached_statement{key, fresh});
  pg->by_key.emplace(std::string_view(pg->cache.front().key), pg->cache.begin());
  *name = fresh;
  return true;
}

constexpr std::chrono::seconds kMaxBackoff{60};

// After a failure: a connection that broke is reported once, and
// reconnecting starts with the next statement.
void note_failure(pg_database *pg) {
  if (pg->lost || PQstatus(pg->conn) != CONNECTION_BAD) return;
  pg->lost = true;
  pg->backoff = std::chrono::seconds(0);
  pg->next_try = std::chrono::steady_clock::now();
  pg->not_stored = 0;
  logit(pg->log, "Lost the connection to database %s; reconnecting", pg->shown.c_str());
}

// False while the connection is lost and a reconnect is not due or fails;
// the statement is then counted as not stored, without a log line.
bool connection_usable(pg_database *pg) {
  if (!pg->lost) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now >= pg->next_try) {
    PQreset(pg->conn);
    if (PQstatus(pg->conn) == CONNECTION_OK) {
      std::string ignored;
      run_simple(pg, "SET client_min_messages = warning", &ignored);
      // The server's prepared statements went with the old session.
      pg->cache.clear();
      pg->by_key.clear();
      pg->lost = false;
      logit(pg->log, "Connection to database %s is back; %lld statements were not stored",
            pg->shown.c_str(), pg->not_stored);
      return true;
    }
    pg->backoff = pg->backoff.count() == 0 ? std::chrono::seconds(1)
                                           : std::min(pg->backoff * 2, kMaxBackoff);
    pg->next_try = now + pg->backoff;
  }
  pg->not_stored++;
  return false;
}

// Runs one statement with its values; null after logging on failure.
result_ptr run_statement(pg_database *pg, const char *sql, const char *error_text,
                         db_params params) {
  // The batch is lost already: its loss is reported once, at its end.
  if (pg->batch_lost) return nullptr;
  if (!connection_usable(pg)) {
    note(pg, DB_FAIL_OTHER, "the connection to the database is lost");
    if (pg->in_batch) pg->batch_lost = true;
    return nullptr;
  }
  const char *refusal = nullptr;
  if (!sql)
    refusal = "no statement";
  else if (db_take_injected_failure())
    refusal = "refused (injected failure)";
  if (refusal) {
    note(pg, DB_FAIL_OTHER, refusal);
    db_log_failure(pg->log, error_text, refusal, sql);
    return nullptr;
  }

  std::vector<Oid> types;
  std::vector<std::string> texts;
  std::string key = sql;
  key.push_back('\0');
  types.reserve(params.size());
  texts.reserve(params.size());
  for (const db_value &v : params) {
    if (v.kind == db_value::INTEGER) {
      types.push_back(kInt8Oid);
      texts.push_back(std::to_string(v.number));
      key.push_back('i');
    } else if (v.kind == db_value::REAL) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", v.real);
      types.push_back(kFloat8Oid);
      texts.emplace_back(buf);
      key.push_back('r');
    } else {
      types.push_back(0);
      texts.emplace_back(v.text.data() ? v.text : std::string_view());
      key.push_back('t');
    }
  }

  // In a batch each statement runs under a savepoint: a failure makes the
  // server refuse the rest of a transaction, and SQLite's batch goes on
  // after a refused statement. Rolled back to it, only that statement is
  // lost; a batch whose transaction the server has ended (a lost
  // connection) is lost as a whole, as a rolled-back SQLite batch is.
  std::string name, reason;
  if (pg->in_batch && !run_simple(pg, "SAVEPOINT db_statement", &reason)) {
    note(pg, DB_FAIL_OTHER, reason);
    db_log_failure(pg->log, error_text, reason, sql);
    note_failure(pg);
    pg->batch_lost = true;
    return nullptr;
  }
  // A deadlock or a serialization failure (SQLSTATE class 40) is the
  // transaction's, not the statement's: the locks its earlier statements
  // hold are what the other side waits for, so the batch is lost whole.
  db_failure_kind prepare_kind = DB_FAIL_OTHER;
  auto refused = [&](const std::string &why, const PGresult *failed) -> result_ptr {
    note(pg, failed ? kind_of_state(failed) : prepare_kind, why);
    db_log_failure(pg->log, error_text, why, sql);
    note_failure(pg);
    if (pg->in_batch) {
      std::string ignored;
      const char *state = failed ? PQresultErrorField(failed, PG_DIAG_SQLSTATE) : nullptr;
      if ((state && std::strncmp(state, "40", 2) == 0) ||
          PQtransactionStatus(pg->conn) == PQTRANS_IDLE ||
          !run_simple(pg, "ROLLBACK TO SAVEPOINT db_statement", &ignored) ||
          !run_simple(pg, "RELEASE SAVEPOINT db_statement", &ignored))
        pg->batch_lost = true;
    }
    return nullptr;
  };
  if (!acquire(pg, sql, key, static_cast<int>(params.size()), types, &name, &reason, &prepare_kind))
    return refused(reason, nullptr);
  std::vector<const char *> values;
  values.reserve(texts.size());
  for (const std::string &t : texts) values.push_back(t.c_str());
  result_ptr r(PQexecPrepared(pg->conn, name.c_str(), static_cast<int>(values.size()),
                              values.empty() ? nullptr : values.data(), nullptr, nullptr, 0));
  if (!r || !command_ok(r.get())) return refused(reason_of(pg->conn, r.get()), r.get());
  if (pg->in_batch && !run_simple(pg, "RELEASE SAVEPOINT db_statement", &reason)) {
    note(pg, DB_FAIL_OTHER, reason);
    db_log_failure(pg->log, error_text, reason, sql);
    note_failure(pg);
    pg->batch_lost = true;
    return nullptr;
  }
  const char *changed = PQcmdTuples(r.get());
  pg->changes = changed && *changed ? std::atoll(changed) : 0;
  return r;
}

void close_result(pg_database *pg) {
  pg->result.reset();
  pg->row = pg->rows = 0;
}

// As on the SQLite side, a read without a row or a column raises.
int find_column(pg_database *pg, const char *column) {
  if (!pg || !pg->result) throw db_read_error("no open result set");
  if (pg->row >= pg->rows) throw db_read_error("the result set has no current row");
  if (!column) throw db_read_error("no column name given");
  int count = PQnfields(pg->result.get());
  for (int i = 0; i < count; ++i) {
    const char *name = PQfname(pg->result.get(), i);
    if (name && strcasecmp(name, column) == 0) return i;
  }
  throw db_read_error(std::string("the result set has no column ") + column);
}

// A value's text, or null for NULL; a boolean reads as 1 or 0 as SQLite's
// comparisons do.
const char *value_text(pg_database *pg, int i) {
  PGresult *r = pg->result.get();
  if (PQgetisnull(r, pg->row, i)) return nullptr;
  const char *text = PQgetvalue(r, pg->row, i);
  if (PQftype(r, i) == kBoolOid) return text[0] == 't' ? "1" : "0";
  return text;
}

}  // namespace

std::string pg_numbered_markers(const char *sql, size_t len, int *markers) {
  std::string out;
  out.reserve(len + 16);
  int n = 0;
  size_t i = 0;
  while (i < len) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted text or name, a doubled quote standing for itself.
      out.push_back(c);
      ++i;
      while (i < len) {
        out.push_back(sql[i]);
        if (sql[i++] == c) {
          if (i < len && sql[i] == c) {
            out.push_back(sql[i++]);
            continue;
          }
          break;
        }
      }
    } else if (c == '-' && i + 1 < len && sql[i + 1] == '-') {
      while (i < len && sql[i] != '\n') out.push_back(sql[i++]);
    } else if (c == '/' && i + 1 < len && sql[i + 1] == '*') {
      out.append("/*");
      i += 2;
      while (i < len && !(sql[i] == '*' && i + 1 < len && sql[i + 1] == '/')) out.push_back(sql[i++]);
      if (i < len) {
        out.append("*/");
        i += 2;
      }
    } else if (c == '?') {
      out.push_back('$');
      out.append(std::to_string(++n));
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  *markers = n;
  return out;
}

pg_database *pg_open(const char *uri, LOGHANDLE log, const db_open_options &options) {
  const std::string shown = db_store_name(uri);
  PGconn *conn = PQconnectdb(uri);
  if (!conn) {
    logit(log, "Cannot open database %s: out of memory", shown.c_str());
    db_note_open_failure(DB_FAIL_OTHER, "out of memory");
    return nullptr;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string reason = reason_of(conn, nullptr);
    PQfinish(conn);
    logit(log, "Cannot open database %s: %s", shown.c_str(), reason.c_str());
    db_note_open_failure(DB_FAIL_OTHER, reason);
    return nullptr;
  }
  // The server's notices would go to stderr.
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  auto *pg = new pg_database;
  pg->conn = conn;
  pg->log = log;
  pg->shown = shown;
  std::string reason;
  // Texts compare as bytes and dates are the store's own integers, so only
  // the encoding matters.
  bool ok = PQsetClientEncoding(conn, "UTF8") == 0 &&
            run_simple(pg, "SET client_min_messages = warning", &reason);
  // A reader's connection refuses every write, and waits for a writer's
  // lock no longer than its busy time (readers otherwise never wait on
  // this server; only a change of the tables makes them). A writer waits
  // as the monitor's passes do, each for the other's turn.
  if (ok && options.read_only)
    ok = run_simple(pg, "SET default_transaction_read_only = on", &reason) &&
         run_simple(pg, ("SET lock_timeout = " + std::to_string(std::max(options.busy_ms, 1))).c_str(),
                    &reason);
  if (!ok) {
    if (reason.empty()) reason = reason_of(conn, nullptr);
    logit(log, "Cannot open database %s: %s", shown.c_str(), reason.c_str());
    db_note_open_failure(DB_FAIL_OTHER, reason);
    pg_close(pg);
    return nullptr;
  }
  return pg;
}

void pg_close(pg_database *pg) {
  if (!pg) return;
  close_result(pg);
  PQfinish(pg->conn);
  delete pg;
}

int pg_exec_query(pg_database *pg, const char *sql, const char *error_text, db_params params) {
  return run_statement(pg, sql, error_text, params) ? 1 : 0;
}

int pg_open_table(pg_database *pg, const char *sql, const char *error_text, db_params params) {
  close_result(pg);
  result_ptr r = run_statement(pg, sql, error_text, params);
  if (!r) return 0;
  pg->rows = PQntuples(r.get());
  pg->row = 0;
  pg->result = std::move(r);
  return 1;
}

int pg_eof(pg_database *pg) { return pg->result && pg->row < pg->rows ? 0 : 1; }

int pg_nextrec(pg_database *pg) {
  if (!pg->result || pg->row >= pg->rows) return 0;
  return ++pg->row < pg->rows ? 1 : 0;
}

int pg_getint(pg_database *pg, const char *column, int32_t *out) {
  int i = find_column(pg, column);
  if (!out) return 0;
  *out = 0;
  const char *text = value_text(pg, i);
  if (!text) return 0;
  long long v = 0;
  if (!db_text_as_int64(text, &v)) {
    // A real (an average, say) is cut toward zero as on the SQLite side.
    double d = 0;
    if (!db_text_as_double(text, &d) || !std::isfinite(d) || d < INT32_MIN || d > INT32_MAX)
      return 0;
    v = static_cast<long long>(d);
  }
  if (v < INT32_MIN || v > INT32_MAX) return 0;
  *out = static_cast<int32_t>(v);
  return 1;
}

int pg_getchar(pg_database *pg, const char *column, char *out, size_t size) {
  int i = find_column(pg, column);
  if (!out || size == 0) return 0;
  out[0] = '\0';
  const char *text = value_text(pg, i);
  if (!text) return 0;
  size_t len = std::strlen(text);
  if (len > size - 1) len = db_utf8_cut(reinterpret_cast<const unsigned char *>(text), size - 1);
  std::memcpy(out, text, len);
  out[len] = '\0';
  return 1;
}

int pg_getdouble(pg_database *pg, const char *column, double *out) {
  int i = find_column(pg, column);
  if (!out) return 0;
  *out = 0.0;
  const char *text = value_text(pg, i);
  double v = 0.0;
  if (!text || !db_text_as_double(text, &v)) return 0;
  *out = v;
  return 1;
}

int pg_getint64(pg_database *pg, const char *column, int64_t *out) {
  int i = find_column(pg, column);
  if (!out) return 0;
  *out = 0;
  const char *text = value_text(pg, i);
  long long v = 0;
  if (!text || !db_text_as_int64(text, &v)) return 0;
  *out = v;
  return 1;
}

int pg_gettext(pg_database *pg, const char *column, std::string *out) {
  int i = find_column(pg, column);
  if (!out) return 0;
  out->clear();
  const char *text = value_text(pg, i);
  if (!text) return 0;
  *out = text;
  return 1;
}

int pg_close_table(pg_database *pg) {
  close_result(pg);
  return 1;
}

int pg_begin(pg_database *pg) {
  if (pg->in_batch) return 1;
  if (!connection_usable(pg)) return 0;
  std::string reason;
  if (!run_simple(pg, "BEGIN", &reason)) {
    note(pg, DB_FAIL_OTHER, reason);
    db_log_failure(pg->log, "Begin failed @db_begin", reason, "BEGIN");
    note_failure(pg);
    return 0;
  }
  // A pass takes the store's write turn first, as SQLite's write lock
  // gives it: two monitors' passes that add to the same counters in
  // different orders would otherwise deadlock, and the server would end
  // one of them. Passes are short; the turn ends with the transaction.
  // The lock's key: "VNTRLPAS" in ASCII, beside the maintenance lock's.
  if (!run_simple(pg, "SELECT pg_advisory_xact_lock(6219000847889613139)", &reason)) {
    note(pg, DB_FAIL_OTHER, reason);
    db_log_failure(pg->log, "Begin failed @db_begin", reason, "SELECT pg_advisory_xact_lock");
    note_failure(pg);
    std::string ignored;
    if (!pg->lost) run_simple(pg, "ROLLBACK", &ignored);
    return 0;
  }
  pg->in_batch = true;
  pg->batch_lost = false;
  return 1;
}

int pg_commit(pg_database *pg) {
  if (!pg->in_batch) return 1;
  pg->in_batch = false;
  std::string reason;
  if (pg->batch_lost) {
    pg->batch_lost = false;
    if (!pg->lost) run_simple(pg, "ROLLBACK", &reason);
    return 0;
  }
  close_result(pg);
  result_ptr r(PQexec(pg->conn, "COMMIT"));
  // The server answers a COMMIT of a failed transaction with a rollback,
  // not an error.
  if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK &&
      std::strcmp(PQcmdStatus(r.get()), "COMMIT") == 0)
    return 1;
  reason = r && PQresultStatus(r.get()) == PGRES_COMMAND_OK ? "the transaction was rolled back"
                                                             : reason_of(pg->conn, r.get());
  note(pg, r ? kind_of_state(r.get()) : DB_FAIL_OTHER, reason);
  db_log_failure(pg->log, "Commit failed @db_commit", reason, "COMMIT");
  note_failure(pg);
  if (pg->lost) return 0;
  if (PQtransactionStatus(pg->conn) != PQTRANS_IDLE) run_simple(pg, "ROLLBACK", &reason);
  return 0;
}

db_statement_counts pg_statement_stats(pg_database *pg) { return pg->counts; }

void pg_rollback(pg_database *pg) {
  if (!pg->in_batch) return;
  pg->in_batch = false;
  pg->batch_lost = false;
  close_result(pg);
  std::string ignored;
  if (!pg->lost && PQtransactionStatus(pg->conn) != PQTRANS_IDLE) run_simple(pg, "ROLLBACK", &ignored);
}

db_failure pg_last_failure(pg_database *pg) { return pg->last_failure; }

long long pg_changes(pg_database *pg) { return pg->changes; }

namespace {
int column_at(pg_database *pg, int column) {
  if (!pg || !pg->result) throw db_read_error("no open result set");
  if (pg->row >= pg->rows) throw db_read_error("the result set has no current row");
  if (column < 0 || column >= PQnfields(pg->result.get()))
    throw db_read_error("the result set has no column " + std::to_string(column));
  return column;
}
}  // namespace

int pg_column_count(pg_database *pg) { return pg->result ? PQnfields(pg->result.get()) : 0; }

int pg_getint64_at(pg_database *pg, int column, int64_t *out) {
  const int i = column_at(pg, column);
  if (!out) return 0;
  *out = 0;
  const char *text = value_text(pg, i);
  if (!text) return 0;
  long long v = 0;
  if (!db_text_as_int64(text, &v)) {
    // A sum over a numeric column, or an average, comes back as a real.
    double d = 0;
    if (!db_text_as_double(text, &d) || !std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return 0;
    v = static_cast<long long>(d);
  }
  *out = v;
  return 1;
}

int pg_gettext_at(pg_database *pg, int column, std::string *out) {
  const int i = column_at(pg, column);
  if (!out) return 0;
  out->clear();
  const char *text = value_text(pg, i);
  if (!text) return 0;
  *out = text;
  return 1;
}

int pg_getdouble_at(pg_database *pg, int column, double *out) {
  const int i = column_at(pg, column);
  if (!out) return 0;
  *out = 0.0;
  const char *text = value_text(pg, i);
  double v = 0.0;
  if (!text || !db_text_as_double(text, &v)) return 0;
  *out = v;
  return 1;
}

int pg_run_script(pg_database *pg, const char *script, std::string *problem) {
  // One simple query is one transaction: all of it or none.
  std::string text = std::string("BEGIN;\n") + script + "\n;COMMIT;";
  result_ptr r(PQexec(pg->conn, text.c_str()));
  if (r && command_ok(r.get())) return 1;
  *problem = reason_of(pg->conn, r.get());
  std::string ignored;
  if (PQtransactionStatus(pg->conn) != PQTRANS_IDLE) run_simple(pg, "ROLLBACK", &ignored);
  return 0;
}
