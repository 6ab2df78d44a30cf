// kaptr on a capture taken behind a bad link: captures/http_lossy.pcap was
// recorded at the server's side of a wire that lost 5% of the
// workstation's frames and held a quarter back behind the next
// (make_captures.sh, lossy_relay.py), so the file holds retransmissions,
// segments out of order and requests in two or three segments. Its
// requests, as the server logged them, are in captures/http_lossy.targets.
// Nearly every one must come out as a 'W' record, none twice, and nothing
// that is no request.
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kaptr_run.h"

namespace {

using kaptr_run::CAPTURES;
using kaptr_run::run_result;
using kaptr_run::words;

const std::string WORKSTATION = "10.77.0.6";
const std::string WORKSTATION_MAC = "02:00:00:00:00:06";
const std::string SERVER = "10.88.0.82";
// The connections the capture holds: ws4's SYNs
// (tcpdump -r http_lossy.pcap 'src 10.77.0.6 and tcp[13]&2!=0').
constexpr size_t CONNECTIONS = 44;

TEST(LossyCapture, NearlyEveryRequestOnceAndNothingElse) {
  std::map<std::string, int> wanted;  // target -> how many times the server got it
  size_t requests = 0;
  {
    std::ifstream in(CAPTURES + "http_lossy.targets");
    ASSERT_TRUE(in) << "cannot read http_lossy.targets";
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) {
        ++wanted[line];
        ++requests;
      }
  }
  ASSERT_GE(requests, 100u) << "http_lossy.targets holds too few requests to judge by";

  const run_result r = kaptr_run::run_kaptr(CAPTURES + "http_lossy.pcap", {}, "kaptr-lossy");
  SCOPED_TRACE("kaptr's log:\n" + r.log);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_TRUE(r.finished) << "kaptr did not finish reading http_lossy.pcap";
  ASSERT_TRUE(WIFEXITED(r.status)) << "kaptr died of a signal";
  EXPECT_EQ(WEXITSTATUS(r.status), 0);

  size_t found = 0, connections = 0;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    const std::vector<std::string> w = words(line);
    if (w.size() < 7) continue;
    if (w[0] == "N" && w[2] == WORKSTATION) ++connections;
    if (w[0] != "W") continue;
    EXPECT_EQ(w[1], "21") << line;
    EXPECT_EQ(w[2], WORKSTATION) << line;
    EXPECT_EQ(w[3], SERVER) << line;
    EXPECT_EQ(w[4], WORKSTATION_MAC) << line;
    EXPECT_EQ(w[5], "80") << line;
    // A target the server did not get, or got fewer times: a request made
    // up from pieces of others, or one reported twice from its copies.
    auto it = wanted.find(w[6]);
    if (it == wanted.end() || it->second == 0) {
      ADD_FAILURE() << "a request the server did not get (or not so often): " << line;
      continue;
    }
    --it->second;
    ++found;
  }
  std::string missed;
  for (const auto &[target, left] : wanted)
    for (int i = 0; i < left; ++i) missed += "\n  " + target;
  // At least 99 in a hundred; one lost in 150 is allowed, two are not.
  EXPECT_GE(found * 100, requests * 99)
      << found << " of " << requests << " requests reported; missing:" << missed;
  EXPECT_EQ(connections, CONNECTIONS) << "'N' records of the workstation's connections";
}

}  // namespace
