// What the pages share: parameter checks, the store, the shared reports
// as JSON, and the HTML of the values every page shows.
#include <algorithm>

#include "html.h"
#include "pages.h"
#include "params.h"

namespace {

// The most rows a report gives a page; --top may ask for fewer.
constexpr int64_t MAX_TOP = 1000;

json report_row_json(report_kind kind, const report_row &row) {
  switch (kind) {
    case report_kind::sites:
      return {{"id", row.id},     {"address", row.site},    {"name", row.site_name},
              {"accesses", row.accesses}, {"blocked", row.blocked}, {"first", row.first},
              {"last", row.last}, {"host", row.host}};
    case report_kind::workstations:
      return {{"id", row.id},     {"address", row.workstation}, {"name", row.workstation_name},
              {"accesses", row.accesses}, {"blocked", row.blocked},     {"first", row.first},
              {"last", row.last}};
    case report_kind::users:
      return {{"id", row.id},           {"name", row.user},   {"accesses", row.accesses},
              {"blocked", row.blocked}, {"first", row.first}, {"last", row.last}};
    case report_kind::pages:
      return {{"id", row.id},     {"site", row.site},       {"title", row.page},
              {"accesses", row.accesses}, {"blocked", row.blocked}, {"first", row.first},
              {"last", row.last}, {"host", row.host}};
    case report_kind::blocked:
      return {{"site_id", row.id},
              {"workstation", {{"address", row.workstation}, {"name", row.workstation_name}}},
              {"site", {{"address", row.site}, {"name", row.site_name}}},
              {"accesses", row.accesses},
              {"blocked", row.blocked},
              {"first", row.first},
              {"last", row.last},
              {"host", row.host}};
    case report_kind::days:
      return {{"date", row.date},
              {"accesses", row.accesses},
              {"blocked", row.blocked},
              {"first", row.first},
              {"last", row.last}};
    case report_kind::hours:
      return {{"date", row.date}, {"hour", row.hour}, {"accesses", row.accesses}, {"blocked", row.blocked}};
    case report_kind::hosts:
      return {{"id", row.id},           {"host", row.host},   {"site", row.site},
              {"site_name", row.site_name}, {"accesses", row.accesses},
              {"blocked", row.blocked}, {"first", row.first}, {"last", row.last}};
  }
  return nullptr;
}

bool bad(web_answer *a, std::string text) {
  a->status = 400;
  a->error = std::move(text);
  return false;
}

}  // namespace

int check_params(const web_request &r, std::initializer_list<const char *> allowed, web_answer *a) {
  for (auto it = r.params->begin(); it != r.params->end(); ++it) {
    const bool known = std::any_of(allowed.begin(), allowed.end(),
                                   [&](const char *name) { return it->first == name; });
    if (!known) return bad(a, "unknown parameter '" + it->first + "'");
    if (r.params->count(it->first) > 1) return bad(a, "parameter '" + it->first + "' given twice");
  }
  return 1;
}

std::string param(const web_request &r, const char *name) {
  auto it = r.params->find(name);
  return it == r.params->end() ? std::string() : it->second;
}

int read_filter(const web_request &r, report_filter *f, int default_top, web_answer *a) {
  f->top = default_top;
  // A form leaves a field it does not fill empty: that sets no limit.
  std::string v = param(r, "from");
  if (!v.empty() && !parse_date(v, &f->from_date))
    return bad(a, "from: '" + v + "' is not a date (YYYY-MM-DD)");
  v = param(r, "to");
  if (!v.empty() && !parse_date(v, &f->to_date))
    return bad(a, "to: '" + v + "' is not a date (YYYY-MM-DD)");
  if (f->from_date && f->to_date && f->from_date > f->to_date) return bad(a, "from comes after to");
  v = param(r, "top");
  if (!v.empty()) {
    int64_t top = 0;
    if (!parse_count(v, 1, MAX_TOP, &top))
      return bad(a, "top: '" + v + "' is not a number from 1 to " + std::to_string(MAX_TOP));
    f->top = static_cast<int>(top);
  }
  v = param(r, "site");
  if (!v.empty() && !parse_address(v, &f->site))
    return bad(a, "site: '" + v + "' is not a dotted IPv4 address or an IPv6 address" +
                      address_slip(v));
  v = param(r, "workstation");
  if (!v.empty() && !parse_address(v, &f->workstation))
    return bad(a, "workstation: '" + v + "' is not a dotted IPv4 address or an IPv6 address" +
                      address_slip(v));
  v = param(r, "user");
  if (!v.empty()) {
    if (v.size() > 255) return bad(a, "user: the name is longer than 255 bytes");
    f->user = v;
  }
  return 1;
}

json filter_json(const report_filter &f) {
  return {{"from", f.from_date ? json(date_text(f.from_date)) : json(nullptr)},
          {"to", f.to_date ? json(date_text(f.to_date)) : json(nullptr)},
          {"top", f.top},
          {"site", f.site.empty() ? json(nullptr) : json(f.site)},
          {"workstation", f.workstation.empty() ? json(nullptr) : json(f.workstation)},
          {"user", f.user.empty() ? json(nullptr) : json(f.user)}};
}

int open_store(const web_request &r, store_conn &c, web_answer *a) {
  return store_ok(store_open(r.config->store, r.config->busy_ms, c), c, a);
}

int store_ok(int status, const store_conn &c, web_answer *a) {
  switch (status) {
    case STORE_OK:
      return 1;
    case STORE_BUSY:
      a->status = 503;
      a->error = "The store is busy: another program holds it locked. Try again in a moment.";
      return 0;
    case STORE_MISSING:
      a->status = 503;
      a->error = "The store cannot be opened: " + c.error;
      return 0;
    default:
      a->status = 500;
      a->error = "The store could not be read (" + c.error + "). Is it a Vantrel store?";
      return 0;
  }
}

int report_rows(store_conn &c, report_kind kind, const report_filter &f, json *rows,
                web_answer *a) {
  std::vector<report_row> found;
  std::string error;
  if (!run_report_db(c.db, kind, f, &found, &error)) return store_ok(store_failed(c), c, a);
  *rows = json::array();
  for (const report_row &row : found) rows->push_back(report_row_json(kind, row));
  return 1;
}

int reports_rows(store_conn &c, const std::vector<report_request> &requests,
                 std::vector<json> *rows, web_answer *a) {
  std::vector<std::vector<report_row>> found;
  std::string error;
  if (!run_reports_db(c.db, requests, &found, &error)) return store_ok(store_failed(c), c, a);
  rows->assign(requests.size(), json::array());
  for (size_t i = 0; i < requests.size(); ++i)
    for (const report_row &row : found[i])
      (*rows)[i].push_back(report_row_json(requests[i].kind, row));
  return 1;
}

json totals_of(const json &rows) {
  int64_t accesses = 0, blocked = 0;
  for (const json &row : rows) {
    accesses += row.value("accesses", int64_t{0});
    blocked += row.value("blocked", int64_t{0});
  }
  return {{"accesses", accesses}, {"blocked", blocked}};
}

std::string stamp_html(const json &stamp) {
  if (!stamp.is_number_integer() || stamp.get<int64_t>() <= 0) return {};
  const int64_t v = stamp.get<int64_t>();
  return html_escape(date_text(v / 1000000) + " " + time_text(v % 1000000));
}

std::string site_cell(const json &address, const json &name, const json &host) {
  const std::string a = address.is_string() ? address.get<std::string>() : "";
  const std::string n = host.is_string() && !host.get<std::string>().empty() ? host.get<std::string>()
                        : name.is_string() && !name.get<std::string>().empty()
                            ? name.get<std::string>()
                            : a;
  if (a.empty()) return "<span class=\"gone\">(removed)</span>";
  return html_link(site_href(a), n) + (n != a ? " <small>" + html_escape(a) + "</small>" : "");
}

std::string workstation_cell(const json &address, const json &name) {
  const std::string a = address.is_string() ? address.get<std::string>() : "";
  const std::string n =
      name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>() : a;
  if (a.empty()) return "<span class=\"gone\">(removed)</span>";
  return html_link(workstation_href(a), n) +
         (n != a ? " <small>" + html_escape(a) + "</small>" : "");
}

std::string mac_html(const json &mac) {
  const std::string m = mac.is_string() ? mac.get<std::string>() : "";
  // All zeros (or nothing) is the store's "not seen": a workstation first
  // met through a RADIUS login has no frames to take its MAC from.
  if (m.find_first_not_of('0') == std::string::npos) return "<span class=\"gone\">unknown</span>";
  return html_escape(m);
}

std::string user_cell(const json &user) {
  if (!user.is_object()) return "";
  const int64_t id = user.value("id", int64_t{0});
  const std::string name = user.value("name", std::string());
  // A row since removed still has its number.
  return html_link(user_href(id), name.empty() ? "user " + std::to_string(id) : name);
}

std::string access_table(const json &accesses, bool with_site, bool with_workstation) {
  std::vector<std::string> head = {"When", "Verdict"};
  if (with_workstation) head.push_back("Workstation");
  head.push_back("User");
  if (with_site) head.push_back("Site");
  head.push_back("Description");
  std::vector<std::vector<std::string>> rows;
  for (const json &x : accesses) {
    std::vector<std::string> row;
    row.push_back(html_escape(date_text(x["date"].get<int64_t>()) + " " +
                              time_text(x["time"].get<int64_t>())));
    const bool blocked = x["verdict"] == "blocked";
    row.push_back(std::string("<span class=\"verdict ") +
                  (blocked ? "blocked\">blocked" : "passed\">passed") + "</span>");
    if (with_workstation)
      row.push_back(workstation_cell(x["workstation"]["address"], x["workstation"]["name"]));
    row.push_back(user_cell(x["user"]));
    if (with_site) row.push_back(site_cell(x["site"]["address"], x["site"]["name"]));
    row.push_back(html_value(x["description"]));
    rows.push_back(std::move(row));
  }
  return html_table(head, rows, "No accesses recorded.");
}

std::string days_chart(const char *title, const json &days) {
  std::vector<std::string> labels;
  std::vector<long long> accesses, blocked;
  for (const json &d : days) {
    labels.push_back(date_text(d["date"].get<int64_t>()).substr(5));
    accesses.push_back(d["accesses"].get<long long>());
    blocked.push_back(d["blocked"].get<long long>());
  }
  return html_chart(title, labels, accesses, blocked);
}

std::string filter_form(const json &filter, bool with_top, bool with_entities) {
  auto field = [&](const char *name, const char *label, const char *type) {
    const json &v = filter[name];
    return std::string("<label>") + label + " <input type=\"" + type + "\" name=\"" + name +
           "\" value=\"" + (v.is_null() ? std::string() : html_value(v)) + "\"></label> ";
  };
  std::string out = "<form method=\"get\" class=\"filter\">";
  out += field("from", "From", "date");
  out += field("to", "To", "date");
  if (with_top) out += field("top", "Top", "number");
  if (with_entities) {
    out += field("site", "Site", "text");
    out += field("workstation", "Workstation", "text");
    out += field("user", "User", "text");
  }
  out += "<button>Show</button></form>";
  return out;
}

std::string json_text(const json &j) {
  const std::string raw = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    // Outside strings JSON has none of these characters, so escaping all
    // of them keeps the text the same JSON.
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}
