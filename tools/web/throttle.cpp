// Failed sign-ins counted per name and per client address.
#include "throttle.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace {

// Records kept at most, of each kind. When full, the record with the
// fewest failures goes (the oldest of those): a flood of new names or
// addresses cannot push out a count that is making someone wait.
constexpr size_t MAX_RECORDS = 4096;

struct record {
  int failures = 0;
  int64_t until = 0;  // no try before then
  int64_t last = 0;   // the last failure
};

struct table {
  std::map<std::string, record> records;
  int free_tries = 5;

  // Seconds left; a record idle long enough is forgotten.
  int64_t wait(const std::string &key, int64_t now) {
    auto it = records.find(key);
    if (it == records.end()) return 0;
    if (it->second.until > now) return it->second.until - now;
    if (now - it->second.last >= THROTTLE_FORGET_S) records.erase(it);
    return 0;
  }

  void failed(const std::string &key, int64_t now, int64_t first_wait) {
    if (records.size() >= MAX_RECORDS && !records.count(key)) {
      auto least = records.begin();
      for (auto it = records.begin(); it != records.end(); ++it)
        if (it->second.failures < least->second.failures ||
            (it->second.failures == least->second.failures && it->second.last < least->second.last))
          least = it;
      records.erase(least);
    }
    record &r = records[key];
    r.last = now;
    if (++r.failures < free_tries) return;
    // The first wait at the last free try, then doubled each time.
    const int doublings = std::min(r.failures - free_tries, 20);
    r.until = now + std::min(first_wait << doublings, THROTTLE_MAX_WAIT_S);
  }
};

std::mutex mu;
table by_name;
table by_source{{}, 5 * THROTTLE_SOURCE_FACTOR};
int64_t first_wait_s = 60;

}  // namespace

void throttle_configure(int tries, int wait_s) {
  std::lock_guard<std::mutex> lock(mu);
  by_name.free_tries = tries;
  by_source.free_tries = tries * THROTTLE_SOURCE_FACTOR;
  first_wait_s = wait_s;
  by_name.records.clear();
  by_source.records.clear();
}

int64_t throttle_wait(const std::string &source, const std::string &account, int64_t now_s) {
  std::lock_guard<std::mutex> lock(mu);
  return std::max(by_source.wait(source, now_s), by_name.wait(account, now_s));
}

void throttle_failed(const std::string &source, const std::string &account, int64_t now_s) {
  std::lock_guard<std::mutex> lock(mu);
  by_source.failed(source, now_s, first_wait_s);
  by_name.failed(account, now_s, first_wait_s);
}

void throttle_succeeded(const std::string &source, const std::string &account) {
  std::lock_guard<std::mutex> lock(mu);
  by_source.records.erase(source);
  by_name.records.erase(account);
}
