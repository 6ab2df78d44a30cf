// The store as the service sees it: the open database, the settings from
// the Parameter table, and the start-up loads.
#pragma once
#include <cstddef>

#include "store/db.h"

struct idx_table;
struct track_entry;

// Settings (Parameter table).
extern int OLDEST_ACCESSDATA;   // 14
extern int OLDEST_HOURDATA;     // 1
extern int DEFAULT_WGROUP;      // 1
extern int DEFAULT_SGROUP;      // 5
extern int WORKMODE;            // 1: only local workstations; 2: external ones too
extern int FORCED_LOGOUT;       // 20
constexpr size_t AUTOBLOCK_SIZE = 56;
constexpr size_t BLOCKLIST_SIZE = 1000;
extern char AUTOBLOCK[AUTOBLOCK_SIZE];  // keyword group name, or empty
extern char BLOCKLIST[BLOCKLIST_SIZE];  // its words, each followed by '\n'

extern DBENG kw_engine;
extern DBHANDLE kw_db;  // null until the file is open

int init_db_engine();
int open_database(const char *dir, const char *file);
int close_database();
void write_mask_db(const char *mask);
int load_parameters_db();
int read_special_sites(idx_table *cache);
int read_special_clients(idx_table *cache);
int read_Licmasks_db();
int read_groups_db();
// Both append names or words, each followed by '\n', to out (capacity
// bytes with the terminator); a list that does not fit keeps whole words.
int read_dictionaries_db(char *out, size_t capacity);
int read_dictionary_list_db(const char *group, char *out, size_t capacity);
int set_client_type(track_entry *entry, int logout);
int read_user_capability(const char *text);
int write_parameter_db(const char *key, const char *value);
