// The store's one PostgreSQL connection: server-side prepared statements
// found again by their text; statements sent in pipelines (the prepare of
// a new text goes with its first run), a pass's writes queued and sent
// with its next read or its COMMIT in one round trip under one savepoint,
// a refused one dropped and the rest sent again; the one open result set
// (held whole by the client, so statements may run while it is walked),
// column reads by name, and the same log lines of a failed statement as
// the SQLite side.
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

// One statement as the server takes it: its text, the kinds of its values
// (the statement cache's key) and the values as texts.
struct call {
  std::string sql;  // as given: the log names it
  std::string error_text;
  std::string key;
  std::vector<Oid> types;
  std::vector<std::string> texts;
};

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
  bool shared_batch = false;      // a pass (db_begin_shared): its writes are queued
  bool row_turn = false;          // that batch holds the turn to make shared rows
  bool begun = false;             // its BEGIN has run (a pass's goes with its first statements)
  // A pass's writes not sent yet: they go with its next read, or with its
  // COMMIT; then those of db_exec_last, by their order.
  std::vector<call> queued;
  std::vector<std::pair<std::string, call>> last;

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

// The call for a statement, or false (logged) when it is refused before
// the server sees it: no text, an injected failure, or markers that do not
// match the values.
bool make_call(pg_database *pg, const char *sql, const char *error_text, db_params params,
               call *out) {
  const char *refusal = nullptr;
  std::string reason;
  if (!sql) {
    refusal = "no statement";
  } else if (db_take_injected_failure()) {
    refusal = "refused (injected failure)";
  }
  if (refusal) {
    note(pg, DB_FAIL_OTHER, refusal);
    db_log_failure(pg->log, error_text, refusal, sql);
    return false;
  }
  out->sql = sql;
  out->error_text = error_text ? error_text : "";
  out->key = sql;
  out->key.push_back('\0');
  out->types.reserve(params.size());
  out->texts.reserve(params.size());
  for (const db_value &v : params) {
    if (v.kind == db_value::INTEGER) {
      out->types.push_back(kInt8Oid);
      out->texts.push_back(std::to_string(v.number));
      out->key.push_back('i');
    } else if (v.kind == db_value::REAL) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", v.real);
      out->types.push_back(kFloat8Oid);
      out->texts.emplace_back(buf);
      out->key.push_back('r');
    } else {
      out->types.push_back(0);
      out->texts.push_back(pg_text_value(v.text.data() ? v.text : std::string_view()));
      out->key.push_back('t');
    }
  }
  if (pg->by_key.find(std::string_view(out->key)) == pg->by_key.end()) {
    int markers = 0;
    pg_numbered_markers(sql, std::strlen(sql), &markers);
    if (markers != static_cast<int>(params.size())) {
      reason = "statement has " + std::to_string(markers) + " parameter markers, " +
               std::to_string(params.size()) + " values given";
      note(pg, DB_FAIL_OTHER, reason);
      db_log_failure(pg->log, error_text, reason, sql);
      return false;
    }
  }
  return true;
}

constexpr size_t kCallsPerPipeline = 256;

// Sends the calls in order in one pipeline, one round trip (more only for
// a refused statement), and gives the last one's result when want_last.
// In a batch they run under one savepoint: a statement the server refuses
// fails the transaction, so the savepoint is rolled back to and the other
// calls are sent again without it, in the next round trip; it alone is
// lost, as on SQLite. A deadlock or serialization failure (SQLSTATE class
// 40) is the transaction's, not the statement's: the locks its earlier
// statements hold are what the other side waits for, so the batch is lost
// whole, as it is when the connection breaks. A pass's BEGIN goes with its
// first calls, and its COMMIT (tail) with its last: *tail_answer is the
// COMMIT's answer, null when it was not sent or had none.
result_ptr send_calls(pg_database *pg, std::vector<call> &calls, bool want_last,
                      const char *tail = nullptr, result_ptr *tail_answer = nullptr) {
  std::vector<bool> dropped(calls.size(), false);
  const bool in_batch = pg->in_batch;
  bool replay = false;
  for (;;) {
    std::vector<piped> steps;
    std::vector<std::string> names;  // the server names of this round's new texts
    std::vector<std::string> numbered(calls.size());
    std::vector<int> prepare_at(calls.size(), -1), execute_at(calls.size(), -1);
    std::unordered_map<std::string_view, size_t> new_here;  // key -> its prepare's call
    names.reserve(calls.size());
    steps.reserve(calls.size() * 2 + 5);
    int begin_at = -1, save_at = -1, release_at = -1, tail_at = -1;
    if (in_batch && !pg->begun) {
      begin_at = static_cast<int>(steps.size());
      steps.push_back({});
      steps.back().text = "BEGIN";
    }
    if (in_batch) {
      save_at = static_cast<int>(steps.size());
      steps.push_back({});
      steps.back().text = replay ? "ROLLBACK TO SAVEPOINT db_pass" : "SAVEPOINT db_pass";
    }
    for (size_t i = 0; i < calls.size(); ++i) {
      if (dropped[i]) continue;
      call &c = calls[i];
      const auto found = pg->by_key.find(std::string_view(c.key));
      const char *name;
      if (found != pg->by_key.end()) {
        name = found->second->name.c_str();
      } else if (auto here = new_here.find(std::string_view(c.key)); here != new_here.end()) {
        name = steps[static_cast<size_t>(prepare_at[here->second])].name;
      } else {
        names.push_back("vs" + std::to_string(++pg->next_name));
        name = names.back().c_str();
        int markers = 0;
        numbered[i] = pg_numbered_markers(c.sql.c_str(), c.sql.size(), &markers);
        prepare_at[i] = static_cast<int>(steps.size());
        steps.push_back({});
        steps.back().kind = piped::PREPARE;
        steps.back().name = name;
        steps.back().text = numbered[i].c_str();
        steps.back().values = static_cast<int>(c.types.size());
        steps.back().types = c.types.data();
        new_here.emplace(std::string_view(c.key), i);
      }
      execute_at[i] = static_cast<int>(steps.size());
      steps.push_back({});
      steps.back().kind = piped::EXECUTE;
      steps.back().name = name;
      steps.back().values = static_cast<int>(c.texts.size());
    }
    // The values' pointers, once the steps stand.
    std::vector<std::vector<const char *>> values(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      if (execute_at[i] < 0) continue;
      for (const std::string &t : calls[i].texts) values[i].push_back(t.c_str());
      steps[static_cast<size_t>(execute_at[i])].texts = values[i].data();
    }
    if (in_batch) {
      release_at = static_cast<int>(steps.size());
      steps.push_back({});
      steps.back().text = "RELEASE SAVEPOINT db_pass";
    }
    if (tail) {
      tail_at = static_cast<int>(steps.size());
      steps.push_back({});
      steps.back().text = tail;
    }
    run_pipeline(pg->conn, steps.data(), steps.size());

    auto lose_batch = [&](const PGresult *r, const char *what, const char *error_text) {
      const std::string reason = reason_of(pg->conn, r);
      note(pg, r ? kind_of_state(r) : DB_FAIL_OTHER, reason);
      db_log_failure(pg->log, error_text, reason, what);
      note_failure(pg);
      if (in_batch) pg->batch_lost = true;
    };
    if (begin_at >= 0) {
      if (!answered_ok(steps[static_cast<size_t>(begin_at)])) {
        lose_batch(steps[static_cast<size_t>(begin_at)].answer.get(), "BEGIN", "Begin failed @db_begin");
        return nullptr;
      }
      pg->begun = true;
    }
    if (save_at >= 0 && !answered_ok(steps[static_cast<size_t>(save_at)])) {
      lose_batch(steps[static_cast<size_t>(save_at)].answer.get(), steps[static_cast<size_t>(save_at)].text,
                 calls.empty() ? "Savepoint failed @db_pass" : calls.front().error_text.c_str());
      return nullptr;
    }
    int refused_call = -1;
    for (size_t i = 0; i < calls.size() && refused_call < 0; ++i) {
      if (execute_at[i] < 0) continue;
      const piped *failed = nullptr;
      if (prepare_at[i] >= 0) {
        piped &p = steps[static_cast<size_t>(prepare_at[i])];
        if (answered_ok(p))
          remember(pg, calls[i].key, p.name);
        else
          failed = &p;
      }
      piped &e = steps[static_cast<size_t>(execute_at[i])];
      if (!failed && !answered_ok(e)) failed = &e;
      // A statement found prepared, whether the server then took it or not.
      if (prepare_at[i] < 0 && e.answer && PQresultStatus(e.answer.get()) != PGRES_PIPELINE_ABORTED) {
        const auto found = pg->by_key.find(std::string_view(calls[i].key));
        if (found != pg->by_key.end()) {
          pg->cache.splice(pg->cache.begin(), pg->cache, found->second);
          pg->counts.hits++;
        }
      }
      if (!failed) continue;
      refused_call = static_cast<int>(i);
      const PGresult *r = failed->answer.get();
      const std::string reason = reason_of(pg->conn, r);
      note(pg, r ? kind_of_state(r) : DB_FAIL_OTHER, reason);
      db_log_failure(pg->log, calls[i].error_text.c_str(), reason, calls[i].sql.c_str());
      note_failure(pg);
      const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
      const bool conflict = state && std::strncmp(state, "40", 2) == 0;
      if (conflict) pg->lost_to_conflict = true;
      if (!in_batch) return nullptr;
      if (conflict || pg->lost || !r || PQtransactionStatus(pg->conn) == PQTRANS_IDLE) {
        pg->batch_lost = true;
        return nullptr;
      }
    }
    if (refused_call >= 0) {
      dropped[static_cast<size_t>(refused_call)] = true;
      replay = true;
      continue;
    }
    if (release_at >= 0 && !answered_ok(steps[static_cast<size_t>(release_at)])) {
      lose_batch(steps[static_cast<size_t>(release_at)].answer.get(), steps[static_cast<size_t>(release_at)].text,
                 calls.empty() ? "Savepoint failed @db_pass" : calls.back().error_text.c_str());
      return nullptr;
    }
    if (tail_at >= 0 && tail_answer) *tail_answer = std::move(steps[static_cast<size_t>(tail_at)].answer);
    if (calls.empty() || dropped.back() || !want_last) return nullptr;
    result_ptr r = std::move(steps[static_cast<size_t>(execute_at.back())].answer);
    const char *changed = PQcmdTuples(r.get());
    pg->changes = changed && *changed ? std::atoll(changed) : 0;
    return r;
  }
}

// The first kCallsPerPipeline writes a pass has queued, sent now (a
// pipeline's answers wait in the socket until it is read, so one is kept
// short); false when the batch is lost.
bool send_queued_round(pg_database *pg, size_t most = kCallsPerPipeline) {
  if (!pg->queued.empty() && !pg->batch_lost) {
    const size_t n = std::min(pg->queued.size(), most);
    std::vector<call> round(std::make_move_iterator(pg->queued.begin()),
                            std::make_move_iterator(pg->queued.begin() + static_cast<long>(n)));
    pg->queued.erase(pg->queued.begin(), pg->queued.begin() + static_cast<long>(n));
    send_calls(pg, round, false);
  }
  if (pg->batch_lost) pg->queued.clear();
  return !pg->batch_lost;
}

// 1 when a statement now may go to the server (or be queued); 0 when the
// batch is lost already (reported once, at its end) or the connection is.
bool may_run(pg_database *pg) {
  if (pg->batch_lost) return false;
  if (!connection_usable(pg)) {
    note(pg, DB_FAIL_OTHER, "the connection to the database is lost");
    if (pg->in_batch) pg->batch_lost = true;
    return false;
  }
  return true;
}

// Runs one statement with its values and gives its result; null after
// logging on failure. In a pass, the writes queued before it go first, in
// the same round trip.
result_ptr run_statement(pg_database *pg, const char *sql, const char *error_text,
                         db_params params) {
  if (!may_run(pg)) return nullptr;
  call c;
  if (!make_call(pg, sql, error_text, params, &c)) return nullptr;
  result_ptr r;
  if (pg->in_batch && pg->shared_batch) {
    // The queue's last round carries this statement.
    while (pg->queued.size() >= kCallsPerPipeline && send_queued_round(pg)) {
    }
    if (!pg->batch_lost) {
      std::vector<call> round(std::make_move_iterator(pg->queued.begin()),
                              std::make_move_iterator(pg->queued.end()));
      pg->queued.clear();
      round.push_back(std::move(c));
      r = send_calls(pg, round, true);
    }
  } else {
    std::vector<call> round;
    round.push_back(std::move(c));
    r = send_calls(pg, round, true);
  }
  drop_stale(pg);
  return r;
}

// A write of a pass, queued to go with the pass's next read or its commit:
// 1 once queued. Elsewhere it runs at once.
int run_write(pg_database *pg, const char *sql, const char *error_text, db_params params) {
  if (!(pg->in_batch && pg->shared_batch)) return run_statement(pg, sql, error_text, params) ? 1 : 0;
  if (!may_run(pg)) return 0;
  call c;
  if (!make_call(pg, sql, error_text, params, &c)) return 0;
  pg->queued.push_back(std::move(c));
  if (pg->queued.size() >= kCallsPerPipeline) send_queued_round(pg);
  return pg->batch_lost ? 0 : 1;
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
  return run_write(pg, sql, error_text, params);
}

int pg_exec_last(pg_database *pg, const char *sql, const char *error_text, std::string_view order,
                 db_params params) {
  if (!(pg->in_batch && pg->shared_batch)) return run_write(pg, sql, error_text, params);
  if (!may_run(pg)) return 0;
  call c;
  if (!make_call(pg, sql, error_text, params, &c)) return 0;
  pg->last.emplace_back(std::string(order), std::move(c));
  return 1;
}

int pg_defers_writes(pg_database *pg) { return pg->in_batch && pg->shared_batch ? 1 : 0; }

int pg_connection_lost(pg_database *pg) { return pg->lost || PQstatus(pg->conn) == CONNECTION_BAD ? 1 : 0; }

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
  pg->batch_lost = false;
  pg->lost_to_conflict = false;
  pg->row_turn = false;
  pg->queued.clear();
  pg->last.clear();
  // A pass takes no lock for itself: passes write their shared rows in
  // one order of table and key (new pages, then counters), and the
  // nightly maintenance locks counter rows in key order too, in short
  // transactions, so nobody waits on anybody in a circle. Its BEGIN goes
  // with its first statements.
  if (shared) {
    pg->in_batch = true;
    pg->shared_batch = true;
    pg->begun = false;
    return 1;
  }
  // A tool's command (db_begin) takes the tools' write turn alone, a
  // transaction-level advisory lock ("VNTRLPAS" in ASCII), so that two
  // commands never interleave; passes never wait for it. The turn ends
  // with the transaction. Both commands go in one round trip.
  piped steps[2];
  steps[0].text = "BEGIN";
  steps[1].text = "SELECT pg_advisory_xact_lock(6219000847889613139)";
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
  pg->shared_batch = false;
  pg->begun = true;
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
  if (!run_write(pg, "SELECT pg_advisory_xact_lock(6219000847889483095)",
                 "Lock failed @db_new_row_turn", {}))
    return 0;
  pg->row_turn = true;
  return 1;
}

namespace {
int commit_batch(pg_database *pg) {
  if (!pg->in_batch) return 1;
  std::string reason;
  result_ptr r;
  if (pg->shared_batch && !pg->batch_lost) {
    // The writes of db_exec_last after the others, by their order (ties
    // as queued), then the COMMIT, with the last of them.
    std::stable_sort(pg->last.begin(), pg->last.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &w : pg->last) pg->queued.push_back(std::move(w.second));
    pg->last.clear();
    if (!pg->begun && pg->queued.empty()) {
      pg->in_batch = false;
      return 1;
    }
    // The head goes first, so that the COMMIT's round is a full one: the
    // counters at the end (other monitors' passes wait on their locks)
    // are held for no round trip when they fit in it.
    while (pg->queued.size() > kCallsPerPipeline &&
           send_queued_round(pg, std::min(kCallsPerPipeline, pg->queued.size() - kCallsPerPipeline))) {
    }
    if (!pg->batch_lost) {
      std::vector<call> round(std::make_move_iterator(pg->queued.begin()),
                              std::make_move_iterator(pg->queued.end()));
      pg->queued.clear();
      send_calls(pg, round, false, "COMMIT", &r);
      pg->begun = false;
    }
  }
  pg->in_batch = false;
  pg->queued.clear();
  pg->last.clear();
  if (pg->batch_lost) {
    pg->batch_lost = false;
    if (!pg->lost && PQtransactionStatus(pg->conn) != PQTRANS_IDLE) run_simple(pg, "ROLLBACK", &reason);
    return 0;
  }
  close_result(pg);
  if (!pg->shared_batch) r.reset(PQexec(pg->conn, "COMMIT"));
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
  pg->queued.clear();
  pg->last.clear();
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
