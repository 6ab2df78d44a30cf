// The live view: the newest accesses, then those the feed (live_feed.cpp)
// brings as they are recorded. The page's script adds the new rows.
#include "html.h"
#include "pages.h"
#include "params.h"
#include "queries.h"

namespace {

constexpr int64_t DEFAULT_ROWS = 50;
constexpr int64_t MAX_ROWS = 500;

}  // namespace

void live_data(const web_request &r, web_answer *a) {
  if (!check_params(r, {"after", "limit"}, a)) return;
  int64_t limit = DEFAULT_ROWS, after = -1;
  std::string v = param(r, "limit");
  if (!v.empty() && !parse_count(v, 1, MAX_ROWS, &limit)) {
    a->status = 400;
    a->error = "limit: '" + v + "' is not a number from 1 to " + std::to_string(MAX_ROWS);
    return;
  }
  v = param(r, "after");
  if (!v.empty() && !parse_count(v, 0, INT64_MAX / 2, &after)) {
    a->status = 400;
    a->error = "after: '" + v + "' is not an access number";
    return;
  }
  store_conn c;
  if (!open_store(r, c, a)) return;
  json rows;
  const int rc =
      after >= 0 ? accesses_after(c, after, limit, &rows) : newest_accesses(c, limit, &rows);
  if (!store_ok(rc, c, a)) return;
  int64_t newest = after > 0 ? after : 0;
  if (!rows.empty())
    newest = rows.back()["id"].get<int64_t>();
  else if (after < 0 && !store_ok(newest_access_id(c, &newest), c, a))
    return;
  a->data = {{"accesses", rows}, {"newest", newest}};
}

std::string live_html(const json &d, const web_request &) {
  json newest_first = json::array();
  for (auto it = d["accesses"].rbegin(); it != d["accesses"].rend(); ++it)
    newest_first.push_back(*it);
  return "<p class=\"live-controls\"><button id=\"live-pause\" type=\"button\">Pause</button> "
         "<span id=\"live-state\">Connecting...</span></p>"
         "<div id=\"live\" data-after=\"" +
         html_value(d["newest"]) + "\">" + access_table(newest_first, true, true) + "</div>";
}
