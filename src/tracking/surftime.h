// Surf sessions of the workstations: closed once idle, and booked.
#pragma once

// Closes every session idle for more than two minute changes and books its
// length in minutes (SurfTime and the rules). Run at each minute change.
void flush_surftime();
