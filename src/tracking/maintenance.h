// The daily trimming of the store.
#pragma once

int daily_cleanup();
