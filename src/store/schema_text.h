// The text of db/schema.sql, built into the program.
#pragma once
extern const char *const kw_schema_sql;
