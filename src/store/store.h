// The store as the monitor sees it: the open database, the settings of the
// Parameter table, and the rows that belong to no tracking entry (masks of
// the local network, keyword dictionaries, users' capabilities).
#pragma once
#include <cstddef>

#include "store/db.h"

// Settings (Parameter table).
extern int OLDEST_ACCESSDATA;   // 14
extern int OLDEST_HOURDATA;     // 1
extern int DEFAULT_WGROUP;      // 1
extern int DEFAULT_SGROUP;      // 5
extern int WORKMODE;            // 1: only local workstations; 2: external ones too
extern int FORCED_LOGOUT;       // 20
// 1: a keyword match of an access that carries a host name blocks that
// name (HostBlocks) instead of the site's address; 0 (default) the address.
extern int AUTOBLOCK_BY_HOST;
constexpr size_t AUTOBLOCK_SIZE = 56;
constexpr size_t BLOCKLIST_SIZE = 1000;
extern char AUTOBLOCK[AUTOBLOCK_SIZE];  // keyword group name, or empty
extern char BLOCKLIST[BLOCKLIST_SIZE];  // its words, each followed by '\n'

extern DBENG kw_engine;
extern DBHANDLE kw_db;  // null until the file is open

// The store's start-up: the settings at their initial values, the engine
// with err.log as its log, and the store opened: the PostgreSQL database
// of store_set_uri when one is set, else the file dir + "KWData.mdb".
enum : int { STORE_STARTED = 1, STORE_NO_ENGINE = 0, STORE_NO_DATABASE = -1 };
int store_start(const char *dir);
// The registry's "Store" value; null or empty: the SQLite file.
void store_set_uri(const char *uri);
const char *store_uri_setting();  // as set; empty: the SQLite file
// This monitor's name among the monitors that share a store: the
// registry's "Sensor"; null or empty: the host name.
void store_set_sensor(const char *name);
const char *store_sensor();
// 1 when workstation rows are kept per sensor: on a PostgreSQL store,
// which several monitors share, 10.0.0.5 at two sites is two rows. An
// SQLite file has one monitor: its rows are found by address alone, as in
// files made before the Sensor column, which need not have it.
int store_by_sensor();
// Opens a PostgreSQL store and checks that it holds the schema; one line
// in err.log naming the store (never its password) when it cannot.
int open_database_uri(const char *uri);

// The nightly maintenance runs on one monitor of a shared store at a
// time: 1 when this one may run it now (always, on an SQLite file, which
// has one monitor), 0 when another holds it (PostgreSQL advisory lock).
// The other monitors' passes go on meanwhile: the maintenance's
// statements lock the rows they change in the passes' order, in short
// transactions (see tracking/maintenance_rows.cpp).
int store_maintenance_lock();
void store_maintenance_unlock();
void store_stop();

int init_db_engine();
int open_database(const char *dir, const char *file);
int close_database();
// The settings as they are before the Parameter table is read.
void reset_parameters();
int load_parameters_db();
int write_parameter_db(const char *key, const char *value);

// Adds the local network's mask to IPLicMask unless it is there; an empty
// mask (no usable adapter address) adds nothing.
void write_mask_db(const char *mask);

// Both append one line per row, in the order read, to out (capacity bytes
// with the terminator): the names, or the words, each followed by '\n'; a
// null or empty value is an empty line. A list that does not fit keeps
// whole lines.
int read_dictionaries_db(char *out, size_t capacity);
int read_dictionary_list_db(const char *group, char *out, size_t capacity);
// The same without empty lines: the BLOCKLIST, where an empty word would
// match every site.
int read_blocklist_db(const char *group, char *out, size_t capacity);

int read_user_capability(const char *text);
