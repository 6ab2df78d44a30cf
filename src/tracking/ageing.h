// Cache ageing: entries idle for more than an hour leave their caches.
#pragma once

void age_caches();
