// The accesses the intake benchmarks feed a monitor: 200 workstations,
// 20 000 pages, one access in twenty blocked. Sites are told apart by
// address and the records keep to 203.0.113.0/24, so there are 250 sites,
// 80 pages each. Half the accesses go to the 2 000 most visited pages, the
// rest anywhere; page p belongs to site p % SITES. Every 1000th access has
// a page of its own, so that its XRef row can be picked out while polling.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/scripted_driver.h"

namespace intake {

constexpr int WORKSTATIONS = 200;
constexpr int SITES = 250;
constexpr int PAGES = 20000;
constexpr int POPULAR_PAGES = 2000;
constexpr long PROBE_EVERY = 1000;
inline const char *const MAC = "00a0c9112233";

inline uint64_t mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

struct planned_access {
  int ws;
  int site;
  std::string text;
  bool passed;
};

// The i-th access. Another stream of accesses over the same workstations,
// sites and pages (another monitor's) is the same plan from another i.
inline planned_access plan(long i) {
  const uint64_t h = mix64(static_cast<uint64_t>(i));
  const int page = static_cast<int>((h & 1) ? (h >> 8) % POPULAR_PAGES : (h >> 8) % PAGES);
  const int site = page % SITES;
  const int ws = static_cast<int>((h >> 40) % WORKSTATIONS);
  const bool passed = (h >> 52) % 100 >= 5;
  std::string text = i % PROBE_EVERY == 0
                         ? "/probe/" + std::to_string(i / PROBE_EVERY)
                         : "/d" + std::to_string(site) + "/page" + std::to_string(page) + ".html";
  return {ws, site, std::move(text), passed};
}

inline std::string ws_ip(int n) { return "198.51.100." + std::to_string(20 + n); }
inline std::string site_ip(int n) { return "203.0.113." + std::to_string(1 + n); }

inline std::vector<uint8_t> record_of(const planned_access &a) {
  return make_access_record('W', a.passed ? 21 : 17, ws_ip(a.ws), site_ip(a.site), MAC, 80,
                            a.text);
}

}  // namespace intake
