// Failed sign-ins counted per client address.
#include "throttle.h"

#include <map>
#include <mutex>

namespace {

// Addresses kept at most; a flood of distinct addresses (only possible
// with a listen address beyond loopback) drops the oldest records.
constexpr size_t MAX_ADDRESSES = 4096;

struct record {
  int failures = 0;
  int64_t until = 0;  // locked until then
  int64_t last = 0;
};

std::mutex mu;
std::map<std::string, record> records;
int max_tries = 5;
int64_t wait_seconds = 60;

}  // namespace

void throttle_configure(int tries, int wait_s) {
  std::lock_guard<std::mutex> lock(mu);
  max_tries = tries;
  wait_seconds = wait_s;
  records.clear();
}

int64_t throttle_wait(const std::string &address, int64_t now_s) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = records.find(address);
  if (it == records.end() || it->second.failures < max_tries) return 0;
  if (it->second.until > now_s) return it->second.until - now_s;
  records.erase(it);  // waited long enough: a fresh count
  return 0;
}

void throttle_failed(const std::string &address, int64_t now_s) {
  std::lock_guard<std::mutex> lock(mu);
  if (records.size() >= MAX_ADDRESSES && !records.count(address)) {
    auto oldest = records.begin();
    for (auto it = records.begin(); it != records.end(); ++it)
      if (it->second.last < oldest->second.last) oldest = it;
    records.erase(oldest);
  }
  record &r = records[address];
  r.last = now_s;
  if (++r.failures >= max_tries) r.until = now_s + wait_seconds;
}

void throttle_succeeded(const std::string &address) {
  std::lock_guard<std::mutex> lock(mu);
  records.erase(address);
}
