// An access found on a connection: its record with the verdict the
// monitor's address records give, and the reset of a blocked one when
// enforcing. The capturing host's own traffic is no workstation's.
#pragma once
#include <cstdint>
#include <string_view>

#include "flows/connections.h"

void access_start(bool enforce);
// The adapter's own address; zero: none known.
void access_local_address(const uint8_t address[4]);
bool access_is_local(const ip_address &client_ip);
// address lies in the adapter's network, by its address class (true while
// the adapter's address is not known). The adapter's network is known in
// IPv4 only: an IPv6 address is inside when it is link-local or unique
// local (fe80::/10, fc00::/7), outside when it is global.
bool access_same_network(const ip_address &address);

// The record of type with its text ('$': the bytes as sent); nothing for
// the capturing host's own connections. host: the host name the access
// carried, as it carried it (empty: none); its host record goes just
// before the access record (engine/hosts.h).
void access_send(connection *c, char type, std::string_view text, int64_t now_us,
                 std::string_view host = {});
