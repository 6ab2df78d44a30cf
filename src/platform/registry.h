// Read-only access to the registry file, a .reg text export of
// HKEY_LOCAL_MACHINE. Key paths and value names match in any letter case.
#pragma once
#include <cstddef>

struct reg_key;

// Opens a key below HKEY_LOCAL_MACHINE, e.g.
// "SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters". 1 opened, 0 not
// (key missing, file missing or not parseable: the parse error is printed
// on stderr with the file name and line).
int reg_open_key(const char *path, reg_key **out);

// Copies a string or multi-string value into buf (values of other types,
// dword or binary, are not texts and fail the read). size is the caller's
// buffer size: a value that does not fit with its terminator (for a
// multi-string, every string's terminator and the final one) fails.
// 1 read, 0 missing or too long. *length gets the bytes stored when given.
int reg_query_value(reg_key *key, const char *name, char *buf, size_t size,
                    size_t *length = nullptr);

void reg_close_key(reg_key *key);
