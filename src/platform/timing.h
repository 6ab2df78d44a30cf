// Sleeps. A plain sleep runs nothing else; an alertable wait also runs the
// completion routines of outstanding console pipe requests on this thread,
// and ends as soon as one has run.
#pragma once

void plain_sleep(int ms);
void alertable_wait(int ms);
