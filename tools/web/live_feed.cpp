// The live feed: server-sent events of the accesses recorded after the
// one the browser has, found by polling XRef for new rows at most twice a
// second. Each feed holds one server thread while it runs, so only a few
// may run at once; a feed ends with its session.
//
//   retry: 2000
//   id: 1234
//   event: access
//   data: {"id":1234,"verdict":"blocked",...}
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "params.h"
#include "queries.h"
#include "server.h"

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(500);
// A comment line this often finds a browser that went away.
constexpr int64_t KEEPALIVE_POLLS = 4;
constexpr int64_t BATCH = 200;
constexpr int MAX_FEEDS = 8;

std::atomic<int> running_feeds{0};

struct feed {
  const web_config *config;
  std::string session_id;
  int64_t after = 0;
  int64_t quiet_polls = 0;
  bool started = false;
  store_conn store;
  ~feed() { --running_feeds; }
};

bool send(httplib::DataSink &sink, const std::string &text) {
  return sink.write(text.data(), text.size());
}

// One poll: the new accesses, a notice that the store cannot be read, or
// a keep-alive comment now and then. false when the browser is gone.
bool poll_once(feed &f, httplib::DataSink &sink) {
  if (!f.started) {
    f.started = true;
    if (!send(sink, "retry: 2000\n\n")) return false;
  } else {
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  int rc = f.store.db ? STORE_OK : store_open(f.config->store, f.config->busy_ms, f.store);
  json rows;
  if (rc == STORE_OK) rc = accesses_after(f.store, f.after, BATCH, &rows);
  if (rc != STORE_OK) {
    if (rc != STORE_BUSY) store_open(f.config->store, f.config->busy_ms, f.store);
    return send(sink, "event: store\ndata: " +
                          json_text({{"error", rc == STORE_BUSY ? "The store is busy."
                                                                : "The store cannot be read."}}) +
                          "\n\n");
  }
  if (rows.empty()) {
    if (++f.quiet_polls < KEEPALIVE_POLLS) return true;
    f.quiet_polls = 0;
    return send(sink, ": waiting\n\n");
  }
  f.quiet_polls = 0;
  std::string text;
  for (const json &row : rows) {
    f.after = row["id"].get<int64_t>();
    text += "id: " + std::to_string(f.after) + "\nevent: access\ndata: " + json_text(row) + "\n\n";
  }
  return send(sink, text);
}

}  // namespace

void add_live_feed(httplib::Server &svr, const web_config &config) {
  svr.Get("/live/feed", [&config](const httplib::Request &req, httplib::Response &res) {
    session_info s;
    if (!current_session(req, &s)) {
      answer_error(req, res, 401, "Sign in first.");
      return;
    }
    // A reconnecting browser says where it was; a first one, with after.
    std::string from = req.get_header_value("Last-Event-ID");
    if (from.empty()) from = req.get_param_value("after");
    for (const auto &[k, v] : req.params)
      if (k != "after") {
        answer_error(req, res, 400, "unknown parameter '" + k + "'");
        return;
      }
    int64_t after = -1;
    if (!from.empty() && !parse_count(from, 0, INT64_MAX / 2, &after)) {
      answer_error(req, res, 400, "after: '" + from + "' is not an access number");
      return;
    }
    if (++running_feeds > MAX_FEEDS) {
      --running_feeds;
      answer_error(req, res, 503, "Too many live views are open; close one and try again.");
      return;
    }
    auto f = std::make_shared<feed>();
    f->config = &config;
    f->session_id = s.id;
    if (after < 0) {
      // Without a place to start: from now on.
      if (store_open(config.store, config.busy_ms, f->store) == STORE_OK)
        newest_access_id(f->store, &after);
      if (after < 0) after = 0;
    }
    f->after = after;
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider("text/event-stream", [f](size_t, httplib::DataSink &sink) {
      session_info live;
      if (!session_find(f->session_id, steady_seconds(), &live)) {
        send(sink, "event: end\ndata: {\"error\":\"signed out\"}\n\n");
        sink.done();
        return true;
      }
      return poll_once(*f, sink);
    });
  });
}
