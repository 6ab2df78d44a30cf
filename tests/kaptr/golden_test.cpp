// The golden captures: for every line of captures/TESTLIST, kaptr reads the
// capture with --print and its lines must equal the expected records, line
// for line. The captures were recorded from real clients and servers
// (make_captures.sh); the expected records were written from the captures
// themselves. 'U' lines (the running volume counters) are left out of the
// comparison on both sides: their totals are not written down by hand.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace {

const std::string CAPTURES = std::string(KAPTR_TEST_DIR) + "/captures/";
const std::string KAPTR = std::string(KAPTR_BIN_DIR) + "/kaptr";
// Only there so that a hung driver fails the case instead of the run.
constexpr auto HANG_GUARD = std::chrono::seconds(60);

struct golden_case {
  std::string name, capture, expected;
  std::vector<std::string> options;
  int line = 0;  // in TESTLIST
};

// gtest names the case by this instead of dumping its bytes.
void PrintTo(const golden_case &c, std::ostream *os) {
  *os << c.name << " (TESTLIST line " << c.line << ")";
}

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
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

struct run_result {
  bool started = false;
  bool finished = false;
  int status = 0;
  std::string out;
  std::string log;    // its standard error, shown when the case fails
  std::string error;
};

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// kaptr --read CAPTURE --print OPTIONS..., its standard output collected
// and its log kept in a file. It is given a registry path that does not
// exist, so that settings of the machine the tests run on do not reach it.
run_result run_kaptr(const golden_case &c) {
  run_result r;
  std::vector<std::string> args = {KAPTR, "--read", CAPTURES + c.capture, "--print"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "VANTREL_REGISTRY=", 17) != 0) env_text.emplace_back(*e);
  env_text.push_back("VANTREL_REGISTRY=" + testing::TempDir() + "kaptr-golden-no-registry.reg");
  std::vector<char *> envp;
  for (std::string &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  const std::string log_path = testing::TempDir() + "kaptr-golden-" + c.name + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, KAPTR.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    r.error = "cannot start " + KAPTR + ": " + std::strerror(rc);
    return r;
  }
  r.started = true;

  const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p = {fds[0], POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      r.finished = true;
      break;
    }
    r.out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  if (!r.finished) kill(pid, SIGKILL);
  while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  r.log = read_file(log_path);
  unlink(log_path.c_str());
  return r;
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
