// Local masks (IPLicMask): the masks of the local network. The monitor
// adds the mask of its own adapter's network at every start, and reads
// them all again on the console's reload of the local masks.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "admin.h"
#include "args.h"
#include "monitor_link.h"
#include "store_open.h"

int cmd_local_mask_add(admin_call &call) {
  std::string mask;
  if (std::string e = check_mask("MASK", call.args[0], &mask); !e.empty())
    return usage_error(call, e);
  int32_t type = 0;
  if (const auto *v = option(call, "type"))
    if (std::string e = check_int32("--type", *v, &type); !e.empty()) return usage_error(call, e);
  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  write_transaction tx(store);
  long long same = 0;
  if (!tx.begin() ||
      !sql_int(store, "SELECT COUNT(*) FROM IPLicMask WHERE Mask = ?", {mask}, 0, &same))
    return failure(call, store_failure(store, "write"));
  if (same) {
    say("local mask " + mask + " is there already; nothing changed");
    return EXIT_DONE;
  }
  if (!sql_run(store, "INSERT INTO IPLicMask (Mask, Type) VALUES (?, ?)", {mask, type}) ||
      !tx.commit())
    return failure(call, store_failure(store, "write"));
  say("local mask " + mask + " added");
  return reload_after_edit(call, "reload-local", {}, "the local masks");
}

int cmd_local_mask_remove(admin_call &call) {
  std::string mask;
  if (std::string e = check_mask("MASK", call.args[0], &mask); !e.empty())
    return usage_error(call, e);
  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  write_transaction tx(store);
  int removed = 0;
  if (!tx.begin() || !sql_run(store, "DELETE FROM IPLicMask WHERE Mask = ?", {mask}, &removed))
    return failure(call, store_failure(store, "write"));
  if (removed == 0) return failure(call, "there is no local mask " + mask + "; nothing changed");
  if (!tx.commit()) return failure(call, store_failure(store, "write"));
  say("local mask " + mask + " removed");
  note(call, "the mask of the monitor's own network comes back at its next start");
  return reload_after_edit(call, "reload-local", {}, "the local masks");
}

int cmd_local_mask_list(admin_call &call) {
  admin_store store;
  if (int rc = open_store(call, false, &store)) return rc;
  std::vector<std::pair<std::string, long long>> rows;
  if (!sql_rows(store, "SELECT Mask, Type FROM IPLicMask", {}, [&](const store_row &row) {
        rows.emplace_back(row.text(0), row.integer(1));
      }))
    return failure(call, store_failure(store, "read"));
  // By mask, byte by byte: the stores' orders of a text differ.
  std::sort(rows.begin(), rows.end());
  out_table t;
  t.columns = {"mask", "type"};
  for (const auto &[mask, type] : rows) t.rows.push_back({text_cell(mask), int_cell(type)});
  print_table(t, call.format);
  return EXIT_DONE;
}
