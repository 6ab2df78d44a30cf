// The web's own read-only queries: one row by its key, an entity's recent
// accesses, the newest accesses for the live view, the automatic blocks of
// the last days, the policy lists and the sign-in lookup. Each binds its
// values and fills JSON; a missing row leaves the value null.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store_read.h"

using json = nlohmann::json;

enum entity_kind { ENTITY_SITE, ENTITY_WORKSTATION, ENTITY_USER };

int find_site(store_conn &c, const std::string &address, json *out);
int find_workstation(store_conn &c, const std::string &address, json *out);
int find_user(store_conn &c, int64_t user_id, json *out);

// The newest accesses of one site, workstation or user (by its row id),
// newest first, with the filter's dates.
int recent_accesses(store_conn &c, entity_kind kind, int64_t id, int32_t from, int32_t to,
                    int64_t limit, json *out);

// Accesses with an ID above after, oldest first, at most limit; and the
// newest limit accesses, oldest first.
int accesses_after(store_conn &c, int64_t after, int64_t limit, json *out);
int newest_accesses(store_conn &c, int64_t limit, json *out);
int newest_access_id(store_conn &c, int64_t *out);

// Sites blocked automatically (by keyword) on or after since.
int automatic_blocks(store_conn &c, int32_t since, json *out);

// The policy lists: blocked sites, sites not monitored, restricted
// workstations, keyword groups with their words, and the group the
// monitor blocks by (the AUTOBLOCK setting).
int policy_lists(store_conn &c, json *out);

// The Users rows of a name that may sign in: id and stored password.
struct signin_row {
  int64_t id;
  std::string password;
};
int signin_rows(store_conn &c, const std::string &name, std::vector<signin_row> *out);
