// Placeholder: replaced by the real implementation.
#include "store/store.h"
int OLDEST_ACCESSDATA = 14;
int OLDEST_HOURDATA = 1;
int DEFAULT_WGROUP = 1;
int DEFAULT_SGROUP = 5;
int WORKMODE = 1;
int FORCED_LOGOUT = 20;
char AUTOBLOCK[AUTOBLOCK_SIZE];
char BLOCKLIST[BLOCKLIST_SIZE];
DBENG kw_engine;
DBHANDLE kw_db;
int init_db_engine() { return 1; }
int open_database(const char *, const char *) { return 1; }
int close_database() { return 1; }
void write_mask_db(const char *) {}
int load_parameters_db() { return 1; }
int read_special_sites(idx_table *) { return 1; }
int read_special_clients(idx_table *) { return 1; }
int read_Licmasks_db() { return 1; }
int read_groups_db() { return 1; }
int read_dictionaries_db(char *, size_t) { return 1; }
int read_dictionary_list_db(const char *, char *, size_t) { return 1; }
int set_client_type(track_entry *, int) { return 1; }
int read_user_capability(const char *) { return -2; }
int write_parameter_db(const char *, const char *) { return 1; }
