// The golden captures: for every line of captures/TESTLIST, kaptr reads the
// capture with --print and its lines must equal the expected records, line
// for line. The captures were recorded from real clients and servers
// (make_captures.sh); the expected records were written from the captures
// themselves. 'U' lines (the running volume counters) are left out of the
// comparison on both sides: their totals are not written down by hand.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kaptr_run.h"

namespace {

using kaptr_run::CAPTURES;
using kaptr_run::read_file;
using kaptr_run::run_result;
using kaptr_run::words;

struct golden_case {
  std::string name, capture, expected;
  std::vector<std::string> options;
  int line = 0;  // in TESTLIST
};

// gtest names the case by this instead of dumping its bytes.
void PrintTo(const golden_case &c, std::ostream *os) {
  *os << c.name << " (TESTLIST line " << c.line << ")";
}

// TESTLIST: "name capture expected-records [kaptr options...]" a line;
// blank lines and lines starting with '#' are passed over. A line with
// fewer than three words becomes a case that fails, naming the line.
std::vector<golden_case> load_testlist() {
  std::vector<golden_case> cases;
  std::ifstream in(CAPTURES + "TESTLIST");
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::vector<std::string> w = words(line);
    if (w.empty() || w[0][0] == '#') continue;
    golden_case c;
    c.line = n;
    c.name = w[0];
    if (w.size() >= 3) {
      c.capture = w[1];
      c.expected = w[2];
      c.options.assign(w.begin() + 3, w.end());
    }
    cases.push_back(c);
  }
  return cases;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool compared(const std::string &line) { return line.rfind("U ", 0) != 0; }

std::vector<std::string> compared_lines(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (compared(l)) out.push_back(l);
  return out;
}

// kaptr --read CAPTURE --print OPTIONS..., its log in kaptr-golden-NAME.log.
run_result run_kaptr(const golden_case &c) {
  return kaptr_run::run_kaptr(CAPTURES + c.capture, c.options, "kaptr-golden-" + c.name);
}

class GoldenTest : public testing::TestWithParam<golden_case> {};

TEST_P(GoldenTest, RecordsMatch) {
  const golden_case &c = GetParam();
  ASSERT_FALSE(c.capture.empty()) << "TESTLIST line " << c.line
                                  << ": want \"name capture expected-records [options]\"";
  ASSERT_EQ(access((CAPTURES + c.expected).c_str(), R_OK), 0) << "cannot read " << c.expected;
  const std::vector<std::string> expected =
      compared_lines(split_lines(read_file(CAPTURES + c.expected)));

  const run_result r = run_kaptr(c);
  SCOPED_TRACE("kaptr's log:\n" + r.log);
  ASSERT_TRUE(r.started) << r.error;
  ASSERT_TRUE(r.finished) << "kaptr did not finish reading " << c.capture;
  if (WIFSIGNALED(r.status))
    ADD_FAILURE() << "kaptr died of signal " << WTERMSIG(r.status) << " on " << c.capture;
  else
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << "kaptr's exit code on " << c.capture;
  const std::vector<std::string> got = compared_lines(split_lines(r.out));

  // The first difference says the most; the rest usually follows from it.
  const size_t n = expected.size() < got.size() ? expected.size() : got.size();
  for (size_t i = 0; i < n; ++i) {
    if (expected[i] != got[i]) {
      ADD_FAILURE() << c.capture << ": record " << i + 1 << " differs (U lines not counted)\n"
                    << "  expected: " << expected[i] << "\n"
                    << "  got:      " << got[i];
      return;
    }
  }
  if (got.size() < expected.size())
    ADD_FAILURE() << c.capture << ": kaptr ended after " << got.size()
                  << " records; the next expected:\n  " << expected[got.size()];
  else if (got.size() > expected.size())
    ADD_FAILURE() << c.capture << ": kaptr wrote more records than expected; the first extra:\n  "
                  << got[expected.size()];
}

std::string case_name(const testing::TestParamInfo<golden_case> &info) {
  std::string name = info.param.name;
  for (char &ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name.empty() ? "line" + std::to_string(info.param.line) : name;
}

INSTANTIATE_TEST_SUITE_P(Captures, GoldenTest, testing::ValuesIn(load_testlist()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GoldenTest);

// A TESTLIST that cannot be read, or whose files are missing, would make
// the suite above pass by having no cases.
TEST(GoldenList, NamesExistingFiles) {
  const std::vector<golden_case> cases = load_testlist();
  ASSERT_FALSE(cases.empty()) << "no cases in " << CAPTURES << "TESTLIST";
  for (const golden_case &c : cases) {
    EXPECT_FALSE(c.capture.empty()) << "TESTLIST line " << c.line << " is incomplete";
    if (c.capture.empty()) continue;
    EXPECT_EQ(access((CAPTURES + c.capture).c_str(), R_OK), 0) << "missing " << c.capture;
    EXPECT_EQ(access((CAPTURES + c.expected).c_str(), R_OK), 0) << "missing " << c.expected;
  }
}

}  // namespace
