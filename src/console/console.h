// The operator console pipe server.
#pragma once

struct access_request;

// Registers the real-time feed with tracking; console_stop takes it back.
void console_start();
void console_stop();
void console_service();
// Offers one recorded access to a connected console.
void console_feed_access(const access_request *request);
