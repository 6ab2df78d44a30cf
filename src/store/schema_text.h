// The text of db/schema.sql, built into the program, and its PostgreSQL
// form made from it at build time (cmake/embed_schema.cmake).
#pragma once
extern const char *const kw_schema_sql;
extern const char *const kw_schema_pg_sql;
