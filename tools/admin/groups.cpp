// Group masks (GroupMask): a new workstation or site whose address matches
// a mask joins its group. A workstation mask with a control value (1-4)
// also sets a new workstation's restriction and monitoring (GroupType 1);
// without one it is a report group (3); site masks are report groups (4).
#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

#include "admin.h"
#include "args.h"
#include "monitor_link.h"
#include "store_open.h"

namespace {

enum : int {
  GROUP_LOCAL = 0,
  GROUP_WS_CONTROL = 1,
  GROUP_WS_REPORT = 3,
  GROUP_SITE_REPORT = 4,
};

std::string type_name(long long type) {
  switch (type) {
    case GROUP_LOCAL:
      return "local";
    case GROUP_WS_CONTROL:
      return "workstation control";
    case GROUP_WS_REPORT:
      return "workstation report";
    case GROUP_SITE_REPORT:
      return "site report";
    default:
      return std::to_string(type);
  }
}

// The GroupType of --type and --control; the error line, or empty.
std::string check_type(const admin_call &call, int *type, int32_t *control) {
  const auto *t = option(call, "type");
  if (!t) return "--type is missing (workstation or site)";
  if (*t != "workstation" && *t != "site")
    return "--type '" + std::string(*t) + "' is neither workstation nor site";
  *control = 0;
  if (const auto *c = option(call, "control")) {
    if (*t == "site") return "--control is for workstation masks only (site masks report)";
    if (std::string e = check_int_range("--control", *c, 0, 4, control); !e.empty()) return e;
  }
  if (*t == "site")
    *type = GROUP_SITE_REPORT;
  else
    *type = *control ? GROUP_WS_CONTROL : GROUP_WS_REPORT;
  return {};
}

}  // namespace

int cmd_group_add(admin_call &call) {
  std::string mask;
  if (std::string e = check_mask("MASK", call.args[0], &mask); !e.empty())
    return usage_error(call, e);
  const auto *id_text = option(call, "id");
  if (!id_text) return usage_error(call, "--id is missing (the group's number)");
  int32_t id = 0, control = 0;
  if (std::string e = check_int32("--id", *id_text, &id); !e.empty()) return usage_error(call, e);
  int type = 0;
  if (std::string e = check_type(call, &type, &control); !e.empty())
    return usage_error(call, e);

  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  write_transaction tx(store);
  long long same = 0;
  if (!tx.begin() ||
      !sql_int(store,
               "SELECT COUNT(*) FROM GroupMask WHERE GroupMask = ? AND GroupId = ? AND "
               "GroupType = ? AND Control = ?",
               {mask, id, type, control}, 0, &same))
    return failure(call, store_failure(store, "write"));
  if (same) {
    std::printf("group mask %s (group %d, %s) is there already; nothing changed\n", mask.c_str(),
                id, type_name(type).c_str());
    return EXIT_DONE;
  }
  if (!sql_run(store,
               "INSERT INTO GroupMask (GroupMask, GroupId, GroupType, Control) VALUES (?, ?, ?, ?)",
               {mask, id, type, control}) ||
      !tx.commit())
    return failure(call, store_failure(store, "write"));
  std::printf("group mask %s added (group %d, %s%s)\n", mask.c_str(), id, type_name(type).c_str(),
              type == GROUP_WS_CONTROL ? (", control " + std::to_string(control)).c_str() : "");
  note(call, "it places workstations and sites the monitor has not seen yet");
  return reload_after_edit(call, "reload-groups", {}, "the group masks");
}

int cmd_group_remove(admin_call &call) {
  std::string mask;
  if (std::string e = check_mask("MASK", call.args[0], &mask); !e.empty())
    return usage_error(call, e);
  // --type and --id narrow the rows removed; without them every group row
  // of the mask goes.
  int type = -1;
  int32_t id = 0, control = 0;
  if (option(call, "type"))
    if (std::string e = check_type(call, &type, &control); !e.empty())
      return usage_error(call, e);
  const auto *id_text = option(call, "id");
  if (id_text)
    if (std::string e = check_int32("--id", *id_text, &id); !e.empty()) return usage_error(call, e);

  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  write_transaction tx(store);
  int removed = 0;
  // A workstation --type names both its control and its report rows.
  const int other_type = type == GROUP_WS_REPORT ? GROUP_WS_CONTROL : type;
  if (!tx.begin() ||
      !sql_run(store,
               "DELETE FROM GroupMask WHERE GroupMask = ? AND (? < 0 OR GroupType IN (?, ?)) AND "
               "(? = 0 OR GroupId = ?)",
               {mask, type, type, other_type, id_text ? 1 : 0, id}, &removed))
    return failure(call, store_failure(store, "write"));
  if (removed == 0) return failure(call, "no group mask " + mask + " matches; nothing changed");
  if (!tx.commit()) return failure(call, store_failure(store, "write"));
  std::printf("group mask %s removed (%d row%s)\n", mask.c_str(), removed, removed == 1 ? "" : "s");
  note(call, "workstations and sites it placed keep their groups");
  return reload_after_edit(call, "reload-groups", {}, "the group masks");
}

int cmd_group_list(admin_call &call) {
  admin_store store;
  if (int rc = open_store(call, false, &store)) return rc;
  struct mask_row {
    long long type, group, control;
    std::string mask;
  };
  std::vector<mask_row> rows;
  if (!sql_rows(store, "SELECT GroupMask, GroupId, GroupType, Control FROM GroupMask", {},
                [&](const store_row &row) {
                  rows.push_back({row.integer(2), row.integer(1), row.integer(3), row.text(0)});
                }))
    return failure(call, store_failure(store, "read"));
  // By kind, then mask: sorted here, byte by byte, as the two stores'
  // orders of a text differ (a PostgreSQL database sorts by its locale).
  std::sort(rows.begin(), rows.end(), [](const mask_row &a, const mask_row &b) {
    return std::tie(a.type, a.mask, a.group, a.control) <
           std::tie(b.type, b.mask, b.group, b.control);
  });
  out_table t;
  t.columns = {"mask", "group", "type", "control"};
  for (const mask_row &r : rows)
    t.rows.push_back(
        {text_cell(r.mask), int_cell(r.group), text_cell(type_name(r.type)), int_cell(r.control)});
  print_table(t, call.format);
  return EXIT_DONE;
}
