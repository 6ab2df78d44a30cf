// The driver's version, sent to the monitor in the 'V' record.
#pragma once
extern const char *const KAPTR_VERSION;
