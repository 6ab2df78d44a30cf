// Cache ageing: workstation and site entries idle for more than an hour
// leave their caches and are read afresh from the store when they show up
// again. Run at every quarter-hour mark; proxies are not aged.
#pragma once

// An idle workstation that still has a user stays, unless that user was
// forced out: then the user entry goes with it, and every other workstation
// that linked to the user loses its link first.
void age_caches();
