// The operator console pipe server.
#pragma once

struct access_request;

void console_service();
// Offers one recorded access to a connected console.
void console_feed_access(const access_request *request);
