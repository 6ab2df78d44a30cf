// Placeholder: replaced by the real implementation.
#include "store/db.h"
int db_init_englog(DBENG *, LOGHANDLE) { return 0; }
int db_init_db(DBENG, const char *, DBHANDLE *) { return 0; }
int db_exec_query(const char *, const char *, DBHANDLE, db_params) { return 0; }
int db_open_table(const char *, const char *, DBHANDLE, db_params) { return 0; }
int db_eof(DBHANDLE) { return 1; }
int db_nextrec(DBHANDLE) { return 0; }
int db_getint(DBHANDLE, const char *, int32_t *) { return 0; }
int db_getchar(DBHANDLE, const char *, char *, size_t) { return 0; }
int db_getdouble(DBHANDLE, const char *, double *) { return 0; }
int db_close_table(DBHANDLE) { return 1; }
void db_close_db(DBHANDLE *) {}
void db_close_eng(DBENG *) {}
void db_datetime_int(int32_t *d, int32_t *t) { *d = 0; *t = 0; }
void db_fail_next(int) {}
