# Turns db/schema.sql into a C++ source holding it as one string.
file(READ ${IN} SCHEMA)
file(WRITE ${OUT} "// Generated from db/schema.sql; do not edit.\n#include \"store/schema_text.h\"\nconst char *const kw_schema_sql = R\"vantrel_schema(${SCHEMA})vantrel_schema\";\n")
