// Installing and removing the monitor as a systemd service.
#pragma once

void install_service();
void remove_service();
