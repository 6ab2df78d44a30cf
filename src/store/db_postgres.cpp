// The store's one PostgreSQL connection: server-side prepared statements
// found again by their text, each statement one round trip to the server
// (its savepoint in a batch, and the prepare of a new text, go with it in
// one pipeline), the one open result set (held whole by the client, so
// statements may run while it is walked), column reads by name, and the
// same log lines of a failed statement as the SQLite side.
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
  // Names pushed out of the cache whose DEALLOCATE waits for the end of
  // the transaction that is open.
  std::vector<std::string> stale;

  result_ptr result;
  int row = 0;
  int rows = 0;

  db_statement_counts counts{};
  bool in_batch = false;
  bool batch_lost = false;
  bool lost_to_conflict = false;  // the batch was ended by a deadlock or serialization failure
  bool shared_batch = false;      // begun with the write turn shared (a pass)
  bool row_turn = false;          // that batch holds the turn to make shared rows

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

// Sends the names pushed out of the cache to the server's DEALLOCATE, all
// in one round trip, once no transaction is open: run inside one, a failed
// DEALLOCATE would fail the transaction with it. A failure leaves a name
// unused, no more.
void drop_stale(pg_database *pg) {
  if (pg->stale.empty() || PQstatus(pg->conn) != CONNECTION_OK ||
      PQtransactionStatus(pg->conn) != PQTRANS_IDLE)
    return;
  std::string sql;
  for (const std::string &name : pg->stale) sql += "DEALLOCATE " + name + ";";
  result_ptr r(PQexec(pg->conn, sql.c_str()));
  pg->stale.clear();
}

// A statement's new server name, once the server has prepared it: the
// least recently used one makes room when the cache is full.
void remember(pg_database *pg, const std::string &key, const std::string &name) {
  pg->counts.prepares++;
  if (pg->cache.size() >= kStatementCacheSize && !pg->cache.empty()) {
    auto it = std::prev(pg->cache.end());
    pg->stale.push_back(it->name);
    pg->by_key.erase(std::string_view(it->key));
    pg->cache.erase(it);
  }
  pg->cache.push_front(cached_statement{key, name});
  pg->by_key.emplace(std::string_view(pg->cache.front().key), pg->cache.begin());
}

// One command of a pipeline and the server's answer to it.
struct piped {
  enum kind_t { COMMAND, PREPARE, EXECUTE } kind = COMMAND;
  const char *text = nullptr;  // COMMAND: the command; PREPARE: the numbered text
  const char *name = nullptr;  // PREPARE, EXECUTE: the server's name
  int values = 0;
  const Oid *types = nullptr;          // PREPARE
  const char *const *texts = nullptr;  // EXECUTE
  result_ptr answer;                   // the first result; null when none came
};

// Sends the commands in one pipeline, one round trip to the server, and
// reads every answer up to the pipeline's end. The server runs them in
// order until one fails, and answers the rest as aborted. A command that
// could not be sent (a broken connection) has no answer, nor have those
// after it. The connection leaves pipeline mode again.
void run_pipeline(PGconn *conn, piped *steps, size_t count) {
  if (!PQenterPipelineMode(conn)) return;
  size_t sent = 0;
  for (; sent < count; ++sent) {
    piped &s = steps[sent];
    int ok = 0;
    if (s.kind == piped::COMMAND)
      ok = PQsendQueryParams(conn, s.text, 0, nullptr, nullptr, nullptr, nullptr, 0);
    else if (s.kind == piped::PREPARE)
      ok = PQsendPrepare(conn, s.name, s.text, s.values, s.values ? s.types : nullptr);
    else
      ok = PQsendQueryPrepared(conn, s.name, s.values, s.values ? s.texts : nullptr, nullptr, nullptr,
                               0);
    if (!ok) break;
  }
  const bool synced = PQpipelineSync(conn) == 1;
  for (size_t i = 0; i < sent; ++i) {
    // Each command's results end with a null.
    while (PGresult *r = PQgetResult(conn)) {
      if (!steps[i].answer)
        steps[i].answer.reset(r);
      else
        PQclear(r);
    }
  }
  if (synced) {
    int nulls = 0;
    while (PQstatus(conn) != CONNECTION_BAD) {
      PGresult *r = PQgetResult(conn);
      if (!r) {
        if (++nulls > 1) break;
        continue;
      }
      const ExecStatusType s = PQresultStatus(r);
      PQclear(r);
      if (s == PGRES_PIPELINE_SYNC) break;
    }
  }
  for (int tries = 0; !PQexitPipelineMode(conn) && tries < 8; ++tries)
    if (PGresult *r = PQgetResult(conn)) PQclear(r);
}

bool answered_ok(const piped &s) { return s.answer && command_ok(s.answer.get()); }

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
      pg->stale.clear();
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
result_ptr run_statement_once(pg_database *pg, const char *sql, const char *error_text,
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
      texts.push_back(pg_text_value(v.text.data() ? v.text : std::string_view()));
      key.push_back('t');
    }
  }

  // The prepared statement for this text and these kinds of values, or the
  // text to prepare it from, under a new name.
  std::string name, text, reason;
  const auto found = pg->by_key.find(std::string_view(key));
  const bool cached = found != pg->by_key.end();
  if (cached) {
    name = found->second->name;
  } else {
    int markers = 0;
    text = pg_numbered_markers(sql, std::strlen(sql), &markers);
    if (markers != static_cast<int>(params.size())) {
      // Refused before the server sees anything: nothing to undo.
      reason = "statement has " + std::to_string(markers) + " parameter markers, " +
               std::to_string(params.size()) + " values given";
      note(pg, DB_FAIL_OTHER, reason);
      db_log_failure(pg->log, error_text, reason, sql);
      note_failure(pg);
      return nullptr;
    }
    name = "vs" + std::to_string(++pg->next_name);
  }
  std::vector<const char *> values;
  values.reserve(texts.size());
  for (const std::string &t : texts) values.push_back(t.c_str());

  // In a batch each statement runs under a savepoint: a failure makes the
  // server refuse the rest of a transaction, and SQLite's batch goes on
  // after a refused statement. Rolled back to it, only that statement is
  // lost; a batch whose transaction the server has ended (a lost
  // connection) is lost as a whole, as a rolled-back SQLite batch is.
  // The savepoint, the prepare of a new text, the statement and the
  // release go to the server in one pipeline, one round trip; the server
  // runs none after the first that fails.
  piped steps[4];
  size_t count = 0;
  piped *savepoint = nullptr, *prepare = nullptr, *release = nullptr;
  if (pg->in_batch) {
    savepoint = &steps[count++];
    savepoint->kind = piped::COMMAND;
    savepoint->text = "SAVEPOINT db_statement";
  }
  if (!cached) {
    prepare = &steps[count++];
    prepare->kind = piped::PREPARE;
    prepare->name = name.c_str();
    prepare->text = text.c_str();
    prepare->values = static_cast<int>(types.size());
    prepare->types = types.data();
  }
  piped *execute = &steps[count++];
  execute->kind = piped::EXECUTE;
  execute->name = name.c_str();
  execute->values = static_cast<int>(values.size());
  execute->texts = values.data();
  if (pg->in_batch) {
    release = &steps[count++];
    release->kind = piped::COMMAND;
    release->text = "RELEASE SAVEPOINT db_statement";
  }
  run_pipeline(pg->conn, steps, count);

  if (savepoint && !answered_ok(*savepoint)) {
    reason = reason_of(pg->conn, savepoint->answer.get());
    note(pg, DB_FAIL_OTHER, reason);
    db_log_failure(pg->log, error_text, reason, sql);
    note_failure(pg);
    pg->batch_lost = true;
    return nullptr;
  }
  if (cached) {
    pg->cache.splice(pg->cache.begin(), pg->cache, found->second);
    pg->counts.hits++;
  }
  // A deadlock or a serialization failure (SQLSTATE class 40) is the
  // transaction's, not the statement's: the locks its earlier statements
  // hold are what the other side waits for, so the batch is lost whole.
  auto refused = [&](const std::string &why, db_failure_kind kind, const PGresult *failed) -> result_ptr {
    note(pg, kind, why);
    db_log_failure(pg->log, error_text, why, sql);
    note_failure(pg);
    if (pg->in_batch) {
      std::string ignored;
      const char *state = failed ? PQresultErrorField(failed, PG_DIAG_SQLSTATE) : nullptr;
      const bool conflict = state && std::strncmp(state, "40", 2) == 0;
      if (conflict) pg->lost_to_conflict = true;
      if (conflict || pg->lost ||
          PQtransactionStatus(pg->conn) == PQTRANS_IDLE ||
          !run_simple(pg, "ROLLBACK TO SAVEPOINT db_statement; RELEASE SAVEPOINT db_statement", &ignored))
        pg->batch_lost = true;
    }
    return nullptr;
  };
  if (prepare) {
    if (!answered_ok(*prepare)) {
      const PGresult *failed = prepare->answer.get();
      return refused(reason_of(pg->conn, failed), kind_of_state(failed), nullptr);
    }
    remember(pg, key, name);
  }
  if (!answered_ok(*execute)) {
    const PGresult *failed = execute->answer.get();
    return refused(reason_of(pg->conn, failed), failed ? kind_of_state(failed) : DB_FAIL_OTHER, failed);
  }
  if (release && !answered_ok(*release)) {
    reason = reason_of(pg->conn, release->answer.get());
    note(pg, DB_FAIL_OTHER, reason);
    db_log_failure(pg->log, error_text, reason, sql);
    note_failure(pg);
    pg->batch_lost = true;
    return nullptr;
  }
  result_ptr r = std::move(execute->answer);
  const char *changed = PQcmdTuples(r.get());
  pg->changes = changed && *changed ? std::atoll(changed) : 0;
  return r;
}

result_ptr run_statement(pg_database *pg, const char *sql, const char *error_text,
                         db_params params) {
  result_ptr r = run_statement_once(pg, sql, error_text, params);
  drop_stale(pg);
  return r;
}

void close_result(pg_database *pg) {
  pg->result.reset();
  pg->row = pg->rows = 0;
}

// As on the SQLite side, a read without a row or a column raises.
void need_row(pg_database *pg) {
  if (!pg || !pg->result) throw db_read_error("no open result set");
  if (pg->row >= pg->rows) throw db_read_error("the result set has no current row");
}

int find_column(pg_database *pg, const char *column) {
  need_row(pg);
  if (!column) throw db_read_error("no column name given");
  int count = PQnfields(pg->result.get());
  for (int i = 0; i < count; ++i) {
    const char *name = PQfname(pg->result.get(), i);
    if (name && strcasecmp(name, column) == 0) return i;
  }
  throw db_read_error(std::string("the result set has no column ") + column);
}

int column_at(pg_database *pg, int column) {
  need_row(pg);
  if (column < 0 || column >= PQnfields(pg->result.get()))
    throw db_read_error("the result set has no column " + std::to_string(column));
  return column;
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

namespace {
// The length of the well-formed UTF-8 sequence at p (no overlong form, no
// surrogate, nothing past U+10FFFF), or 0.
size_t utf8_sequence(const unsigned char *p, size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // the allowed second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < n || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}
}  // namespace

std::string pg_text_value(std::string_view text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = utf8_sequence(p + i, text.size() - i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::string(text);
  // The server takes UTF-8 only, and refusing would lose the access (a
  // path or a subject sent in another encoding). Each byte that is no
  // part of a sequence is kept as the Latin-1 character of that value:
  // nothing is lost, and the same bytes always give the same text, so
  // the row is found again by them.
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    const size_t n = utf8_sequence(p + i, text.size() - i);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.push_back(static_cast<char>(0xC0 | (p[i] >> 6)));
      out.push_back(static_cast<char>(0x80 | (p[i] & 0x3F)));
      ++i;
    }
  }
  return out;
}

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
    // libpq quotes what it could not read of the URI, a password too.
    std::string reason = db_hide_password(uri, reason_of(conn, nullptr));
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
    ok = run_simple(pg, "SET default_transaction_read_only = on", &reason);
  if (ok && (options.read_only || options.limit_lock_waits))
    ok = run_simple(pg, ("SET lock_timeout = " + std::to_string(std::max(options.busy_ms, 1))).c_str(),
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

int pg_insert_key(pg_database *pg, const char *sql, const char *error_text,
                  const char *key_column, db_params params, int64_t *key) {
  if (!sql || !key_column) {
    db_log_failure(pg->log, error_text, sql ? "no key column" : "no statement", sql);
    return 0;
  }
  // The key comes back with the insert: no second statement, no read of
  // the table, and no other session's row. The open result set is not
  // touched. The text with its RETURNING is one statement text of its
  // own in the statement cache.
  std::string text(sql);
  while (!text.empty() && (text.back() == ';' || text.back() == ' ' || text.back() == '\n'))
    text.pop_back();
  text += " RETURNING ";
  text += key_column;
  result_ptr r = run_statement(pg, text.c_str(), error_text, params);
  if (!r) return 0;
  if (PQntuples(r.get()) != 1 || PQnfields(r.get()) < 1 || PQgetisnull(r.get(), 0, 0)) {
    db_log_failure(pg->log, error_text, "the insert stored no row", sql);
    return 0;
  }
  long long value = 0;
  if (!db_text_as_int64(PQgetvalue(r.get(), 0, 0), &value)) {
    db_log_failure(pg->log, error_text, "the insert gave no key", sql);
    return 0;
  }
  if (key) *key = value;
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

namespace {

// Column i of the current row, as the readers by name and by position
// give it. A real counts as an integer only where asked (a sum over a
// numeric column, or an average, read by position).
int read_int64(pg_database *pg, int i, bool reals_too, int64_t *out) {
  if (!out) return 0;
  *out = 0;
  const char *text = value_text(pg, i);
  if (!text) return 0;
  long long v = 0;
  if (!db_text_as_int64(text, &v)) {
    double d = 0;
    if (!reals_too || !db_text_as_double(text, &d) || !std::isfinite(d) || d < -9.2e18 ||
        d > 9.2e18)
      return 0;
    v = static_cast<long long>(d);
  }
  *out = v;
  return 1;
}

int read_text(pg_database *pg, int i, std::string *out) {
  if (!out) return 0;
  out->clear();
  const char *text = value_text(pg, i);
  if (!text) return 0;
  *out = text;
  return 1;
}

int read_double(pg_database *pg, int i, double *out) {
  if (!out) return 0;
  *out = 0.0;
  const char *text = value_text(pg, i);
  double v = 0.0;
  if (!text || !db_text_as_double(text, &v)) return 0;
  *out = v;
  return 1;
}

}  // namespace

int pg_getdouble(pg_database *pg, const char *column, double *out) {
  return read_double(pg, find_column(pg, column), out);
}

int pg_getint64(pg_database *pg, const char *column, int64_t *out) {
  return read_int64(pg, find_column(pg, column), false, out);
}

int pg_gettext(pg_database *pg, const char *column, std::string *out) {
  return read_text(pg, find_column(pg, column), out);
}

int pg_close_table(pg_database *pg) {
  close_result(pg);
  return 1;
}

int pg_begin(pg_database *pg, bool shared) {
  if (pg->in_batch) return 1;
  if (!connection_usable(pg)) return 0;
  // A batch takes the store's write turn first, a transaction-level
  // advisory lock, as SQLite's write lock gives it: two batches that add
  // to the same rows in different orders would otherwise deadlock, and
  // the server would end one of them. The monitors' passes share the
  // turn: they write their shared rows last, one statement a row, in one
  // order of table and key, so they never wait on each other in a circle
  // and run side by side. A batch of db_begin (a tool's command) and the
  // nightly maintenance (store_maintenance_lock) hold it alone. The
  // turn ends with the transaction. The lock's key: "VNTRLPAS" in ASCII,
  // beside the maintenance lock's. Both commands go in one round trip.
  piped steps[2];
  steps[0].text = "BEGIN";
  steps[1].text = shared ? "SELECT pg_advisory_xact_lock_shared(6219000847889613139)"
                         : "SELECT pg_advisory_xact_lock(6219000847889613139)";
  run_pipeline(pg->conn, steps, 2);
  std::string reason;
  if (!answered_ok(steps[0])) {
    reason = reason_of(pg->conn, steps[0].answer.get());
    note(pg, DB_FAIL_OTHER, reason);
    db_log_failure(pg->log, "Begin failed @db_begin", reason, "BEGIN");
    note_failure(pg);
    return 0;
  }
  if (!answered_ok(steps[1])) {
    reason = reason_of(pg->conn, steps[1].answer.get());
    // A tool that limits its lock waits gives up on the turn as busy.
    note(pg, kind_of_state(steps[1].answer.get()), reason);
    db_log_failure(pg->log, "Begin failed @db_begin", reason, steps[1].text);
    note_failure(pg);
    std::string ignored;
    if (!pg->lost) run_simple(pg, "ROLLBACK", &ignored);
    return 0;
  }
  pg->in_batch = true;
  pg->batch_lost = false;
  pg->lost_to_conflict = false;
  pg->shared_batch = shared;
  pg->row_turn = false;
  return 1;
}

int pg_new_row_turn(pg_database *pg) {
  // An insert that meets another open batch's insert of the same unique
  // key waits for that batch's end; two passes making the same new rows
  // in different orders would wait on each other in a circle. The passes
  // that make rows take turns: the first insert of a batch takes a
  // transaction-level lock ("VNTRLNEW"), kept until its end. A batch that
  // holds the write turn alone needs none.
  if (!pg->in_batch || !pg->shared_batch || pg->row_turn) return 1;
  if (!run_statement(pg, "SELECT pg_advisory_xact_lock(6219000847889483095)",
                     "Lock failed @db_new_row_turn", {}))
    return 0;
  pg->row_turn = true;
  return 1;
}

namespace {
int commit_batch(pg_database *pg) {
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
  if (const char *state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr)
    if (std::strncmp(state, "40", 2) == 0) pg->lost_to_conflict = true;
  db_log_failure(pg->log, "Commit failed @db_commit", reason, "COMMIT");
  note_failure(pg);
  if (pg->lost) return 0;
  if (PQtransactionStatus(pg->conn) != PQTRANS_IDLE) run_simple(pg, "ROLLBACK", &reason);
  return 0;
}
}  // namespace

int pg_commit(pg_database *pg) {
  const int stored = commit_batch(pg);
  drop_stale(pg);
  return stored;
}

db_statement_counts pg_statement_stats(pg_database *pg) { return pg->counts; }

int pg_batch_retryable(pg_database *pg) { return pg->lost_to_conflict ? 1 : 0; }

void pg_rollback(pg_database *pg) {
  if (!pg->in_batch) return;
  pg->in_batch = false;
  pg->batch_lost = false;
  close_result(pg);
  std::string ignored;
  if (!pg->lost && PQtransactionStatus(pg->conn) != PQTRANS_IDLE) run_simple(pg, "ROLLBACK", &ignored);
  drop_stale(pg);
}

db_failure pg_last_failure(pg_database *pg) { return pg->last_failure; }

long long pg_changes(pg_database *pg) { return pg->changes; }

int pg_column_count(pg_database *pg) { return pg->result ? PQnfields(pg->result.get()) : 0; }

int pg_getint64_at(pg_database *pg, int column, int64_t *out) {
  return read_int64(pg, column_at(pg, column), true, out);
}

int pg_gettext_at(pg_database *pg, int column, std::string *out) {
  return read_text(pg, column_at(pg, column), out);
}

int pg_getdouble_at(pg_database *pg, int column, double *out) {
  return read_double(pg, column_at(pg, column), out);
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
