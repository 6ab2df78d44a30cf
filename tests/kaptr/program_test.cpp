// The kaptr program itself: its command line, its start-up failures, a
// capture file read for --print and for a monitor on the socket, and live
// capture on the loopback interface of a network namespace of the test's
// own, where it also drops root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/device_records.h"
#include "serve/version.h"

namespace {

using namespace std::chrono_literals;

const std::string KAPTR = std::string(KAPTR_BIN_DIR) + "/kaptr";

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---- Frames and a capture file written with libpcap.

uint16_t checksum(const uint8_t *p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

struct endpoint {
  const char *ip;
  uint16_t port;
  uint8_t mac[6];
};

const endpoint WORKSTATION = {"198.51.100.7", 40000, {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33}};
const endpoint SERVER = {"203.0.113.5", 80, {0x00, 0x10, 0x20, 0x30, 0x40, 0x50}};
const endpoint OTHER_SERVER = {"203.0.113.6", 80, {0x00, 0x10, 0x20, 0x30, 0x40, 0x50}};

// Ethernet, IPv4 and TCP with their checksums.
std::vector<uint8_t> tcp_frame(const endpoint &from, const endpoint &to, uint32_t seq, uint32_t ack,
                               uint8_t flags, const std::string &payload) {
  std::vector<uint8_t> f(14 + 20 + 20 + payload.size());
  std::memcpy(&f[0], to.mac, 6);
  std::memcpy(&f[6], from.mac, 6);
  f[12] = 0x08;
  uint8_t *ip = &f[14];
  size_t ip_len = 20 + 20 + payload.size();
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(ip_len >> 8);
  ip[3] = static_cast<uint8_t>(ip_len);
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = 6;
  inet_pton(AF_INET, from.ip, ip + 12);
  inet_pton(AF_INET, to.ip, ip + 16);
  uint16_t sum = checksum(ip, 20);
  ip[10] = static_cast<uint8_t>(sum >> 8);
  ip[11] = static_cast<uint8_t>(sum);
  uint8_t *tcp = ip + 20;
  tcp[0] = static_cast<uint8_t>(from.port >> 8);
  tcp[1] = static_cast<uint8_t>(from.port);
  tcp[2] = static_cast<uint8_t>(to.port >> 8);
  tcp[3] = static_cast<uint8_t>(to.port);
  for (int i = 0; i < 4; ++i) {
    tcp[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    tcp[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  tcp[12] = 0x50;
  tcp[13] = flags;
  tcp[14] = 0xff;
  tcp[15] = 0xff;
  std::memcpy(tcp + 20, payload.data(), payload.size());
  std::vector<uint8_t> pseudo(12);
  std::memcpy(&pseudo[0], ip + 12, 8);
  pseudo[9] = 6;
  size_t tcp_len = 20 + payload.size();
  pseudo[10] = static_cast<uint8_t>(tcp_len >> 8);
  pseudo[11] = static_cast<uint8_t>(tcp_len);
  uint32_t partial = 0;
  for (size_t i = 0; i < 12; i += 2)
    partial += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
  sum = checksum(tcp, tcp_len, partial);
  tcp[16] = static_cast<uint8_t>(sum >> 8);
  tcp[17] = static_cast<uint8_t>(sum);
  return f;
}

struct frame {
  int64_t time_us;
  std::vector<uint8_t> bytes;
};

// A whole HTTP exchange of the workstation with server, from time t on.
void http_exchange(std::vector<frame> *out, int64_t t, const endpoint &client,
                   const endpoint &server, const std::string &path) {
  const uint8_t SYN = 0x02, ACK = 0x10, PSH = 0x08, FIN = 0x01;
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: www.example.com\r\n\r\n";
  std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  uint32_t c = 1000, s = 5000;
  out->push_back({t, tcp_frame(client, server, c, 0, SYN, "")});
  out->push_back({t + 100, tcp_frame(server, client, s, c + 1, SYN | ACK, "")});
  out->push_back({t + 200, tcp_frame(client, server, c + 1, s + 1, ACK, "")});
  out->push_back({t + 300, tcp_frame(client, server, c + 1, s + 1, PSH | ACK, request)});
  uint32_t c2 = c + 1 + static_cast<uint32_t>(request.size());
  out->push_back({t + 400, tcp_frame(server, client, s + 1, c2, PSH | ACK, reply)});
  uint32_t s2 = s + 1 + static_cast<uint32_t>(reply.size());
  out->push_back({t + 500, tcp_frame(server, client, s2, c2, FIN | ACK, "")});
  out->push_back({t + 600, tcp_frame(client, server, c2, s2 + 1, FIN | ACK, "")});
  out->push_back({t + 700, tcp_frame(server, client, s2 + 1, c2 + 1, ACK, "")});
}

void write_capture(const std::string &path, const std::vector<frame> &frames,
                   int link_type = DLT_EN10MB) {
  pcap_t *dead = pcap_open_dead(link_type, 65535);
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t *d = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(d, nullptr) << pcap_geterr(dead);
  for (const frame &f : frames) {
    pcap_pkthdr h{};
    h.ts.tv_sec = f.time_us / 1000000;
    h.ts.tv_usec = f.time_us % 1000000;
    h.caplen = h.len = static_cast<bpf_u_int32>(f.bytes.size());
    pcap_dump(reinterpret_cast<u_char *>(d), &h, f.bytes.data());
  }
  pcap_dump_close(d);
  pcap_close(dead);
}

constexpr int64_t T0 = 1700000000LL * 1000000;

// ---- Running the program.

struct child {
  pid_t pid = -1;
  std::string out, err;  // files

  // The exit status, or -1 when it has not ended within timeout (it is
  // then killed).
  int wait(std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
  }
  int stop() {
    if (pid > 0) kill(pid, SIGTERM);
    return wait();
  }
  ~child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kaptr-program-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    socket_path = dir + "/KAPTR";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // The driver's registry key with these values ("Path" is the temp dir
  // unless given).
  void registry(const std::string &values) {
    std::ofstream(dir + "/registry.reg")
        << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters]\n"
        << values;
  }

  child start(const std::vector<std::string> &args) {
    child c;
    c.out = dir + "/stdout." + std::to_string(++runs);
    c.err = dir + "/stderr." + std::to_string(runs);
    c.pid = fork();
    if (c.pid == 0) {
      int o = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      setenv("VANTREL_REGISTRY", (dir + "/registry.reg").c_str(), 1);
      setenv("VANTREL_RUNTIME_DIR", dir.c_str(), 1);
      std::vector<char *> argv{const_cast<char *>(KAPTR.c_str())};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(KAPTR.c_str(), argv.data());
      _exit(127);
    }
    return c;
  }

  int run(const std::vector<std::string> &args, std::string *out, std::string *err) {
    child c = start(args);
    int rc = c.wait();
    *out = read_file(c.out);
    *err = read_file(c.err);
    return rc;
  }

  bool wait_for_text(const std::string &file, const std::string &text,
                     std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (read_file(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string capture_file(const std::vector<frame> &frames) {
    std::string path = dir + "/capture.pcap";
    write_capture(path, frames);
    return path;
  }

  std::string dir, socket_path;
  int runs = 0;
};

// ---- The monitor's end of the socket.

int connect_when_ready(const std::string &path) {
  for (int i = 0; i < 500; ++i) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

std::vector<uint8_t> receive(int fd, int timeout_ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return {};
  std::vector<uint8_t> buf(512);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

int64_t filter(int fd, uint32_t value) {
  uint8_t req[DEVICE_CONTROL_SIZE];
  encode_device_control(req, DEV_IOCTL_SET_FILTER, value);
  if (send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) return -1;
  std::vector<uint8_t> a = receive(fd);
  if (a.size() != DEVICE_ANSWER_SIZE) return -1;
  return a[0] | a[1] << 8 | a[2] << 16 | static_cast<uint32_t>(a[3]) << 24;
}

void command(int fd, uint16_t code) {
  uint8_t rec[DEVICE_COMMAND_SIZE];
  encode_device_command(rec, code, nullptr);
  ASSERT_EQ(send(fd, rec, sizeof rec, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof rec));
}

void address(int fd, uint16_t code, const char *addr, uint32_t value) {
  uint8_t rec[DEVICE_ADDRESS_SIZE];
  encode_device_address(rec, code, addr, value);
  ASSERT_EQ(send(fd, rec, sizeof rec, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof rec));
}

struct event {
  char type;
  unsigned status;
  std::string text;
};

event decoded(const std::vector<uint8_t> &rec) {
  device_event ev;
  decode_device_event(rec.data(), rec.size(), &ev);
  ev.text[EVENT_TEXT_SIZE - 1] = 0;
  return {static_cast<char>(ev.type), ev.status, reinterpret_cast<const char *>(ev.text)};
}

// Every record until none has come for quiet_ms.
std::vector<event> drain(int fd, int quiet_ms = 500) {
  std::vector<event> out;
  for (;;) {
    std::vector<uint8_t> rec = receive(fd, quiet_ms);
    if (rec.empty()) return out;
    out.push_back(decoded(rec));
  }
}

// ---- Command line and start-up.

TEST_F(ProgramTest, HelpAndCommandLineMistakes) {
  std::string out, err;
  EXPECT_EQ(run({"--help"}, &out, &err), 0);
  for (const char *option : {"--read", "--interface", "--enforce", "--print", "--socket", "--user",
                             "--foreground", "DeviceAccounts"})
    EXPECT_NE(out.find(option), std::string::npos) << option;

  struct row {
    std::vector<std::string> args;
    const char *says;
  } rows[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--read"}, "--read needs a value"},
      {{"--read", "a.pcap", "--interface", "lo"}, "exclude each other"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.says);
    EXPECT_EQ(run(r.args, &out, &err), 2);
    EXPECT_NE(err.find(r.says), std::string::npos) << err;
  }
}

// What cannot start says so in one line, naming what and why, in the log
// and on stderr, and the program ends with 1.
TEST_F(ProgramTest, StartUpFailuresSayWhatAndWhy) {
  registry("\"Path\"=\"" + dir + "/\"\n");
  struct row {
    std::vector<std::string> args;
    std::vector<const char *> says;
  } rows[] = {
      {{"--interface", "kaptr-nosuch0"}, {"kaptr-nosuch0", "o such device"}},
      {{"--read", dir + "/missing.pcap"}, {"missing.pcap", "No such file"}},
      {{"--read", dir + "/registry.reg"}, {"registry.reg"}},
      {{}, {"no interface"}},
      {{"--read", dir + "/capture.pcap", "--user", "kaptr-no-such-user"}, {"kaptr-no-such-user"}},
  };
  capture_file({});
  for (const row &r : rows) {
    SCOPED_TRACE(r.says[0]);
    std::string out, err;
    EXPECT_EQ(run(r.args, &out, &err), 1);
    std::vector<std::string> lines = lines_of(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    for (const char *word : r.says) EXPECT_NE(lines[0].find(word), std::string::npos) << err;
    EXPECT_NE(read_file(dir + "/kaptr.log").find(lines[0].substr(7)), std::string::npos)
        << "not in the log: " << lines[0];
  }
}

// A capture whose link layer the driver does not read ends the start at
// once, naming the link type, instead of running with nothing to report.
TEST_F(ProgramTest, UnreadLinkTypeFailsTheStart) {
  registry("\"Path\"=\"" + dir + "/\"\n");
  struct row {
    int link;
    const char *line;
  } rows[] = {
      {DLT_IEEE802_11, "kaptr: link type 105 (IEEE802_11) is not supported"},
      {DLT_USB_LINUX, "kaptr: link type 189 (USB_LINUX) is not supported"},
  };
  std::vector<frame> frames;
  http_exchange(&frames, T0, WORKSTATION, SERVER, "/index.html");
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    const std::string path = dir + "/link.pcap";
    write_capture(path, frames, r.link);
    std::string out, err;
    EXPECT_EQ(run({"--read", path}, &out, &err), 1);
    EXPECT_EQ(err, std::string(r.line) + "\n");
    EXPECT_NE(read_file(dir + "/kaptr.log").find(r.line + 7), std::string::npos);
    // --print shows the log on stderr: the same words end it, and not even
    // the V record is printed.
    EXPECT_EQ(run({"--read", path, "--print"}, &out, &err), 1);
    EXPECT_EQ(out, "");
    const std::vector<std::string> lines = lines_of(err);
    ASSERT_FALSE(lines.empty());
    const std::string words = r.line + 7;
    EXPECT_EQ(lines.back().substr(lines.back().size() - std::min(lines.back().size(), words.size())),
              words);
  }
}

// A flood of SYNs from outside hosts, more than the connection table
// holds, then a workstation's requests a minute, four and eleven minutes
// later: none of them is refused, and the SYNs leave no records.
TEST_F(ProgramTest, RequestsAfterASynFloodAreAllRecorded) {
  std::vector<frame> frames;
  const uint8_t SYN = 0x02;
  std::vector<std::string> hosts;
  for (int h = 1; h <= 250; ++h) hosts.push_back("203.0.113." + std::to_string(h));
  endpoint to = WORKSTATION;
  to.port = 80;
  for (int i = 0; i < 70000; ++i) {
    endpoint from = SERVER;
    from.ip = hosts[i % 250].c_str();
    from.port = static_cast<uint16_t>(1024 + i / 250);
    frames.push_back({T0 + i * 10, tcp_frame(from, to, 7000u + static_cast<uint32_t>(i), 0, SYN, "")});
  }
  for (int64_t at_s : {60, 260, 660})
    http_exchange(&frames, T0 + at_s * 1000000, WORKSTATION, SERVER, "/at" + std::to_string(at_s));
  std::string out, err;
  ASSERT_EQ(run({"--read", capture_file(frames), "--print"}, &out, &err), 0) << err;
  std::vector<std::string> kinds;
  for (const std::string &line : lines_of(out))
    if (line[0] == 'W')
      kinds.push_back(line.substr(line.rfind(' ') + 1));
    else if (line[0] != 'V' && line[0] != 'U')
      kinds.push_back(line.substr(0, 1));
  EXPECT_EQ(kinds, (std::vector<std::string>{"/at60", "N", "/at260", "N", "/at660", "N"}));
  EXPECT_NE(err.find("table (exit): evicted half-open "), std::string::npos) << err;
}

// Bind names the interface as the monitor reads it: "\Device\NAME".
TEST_F(ProgramTest, BindOfTheRegistryNamesTheInterface) {
  registry("\"Path\"=\"" + dir + "/\"\n\"Bind\"=\"\\\\Device\\\\kaptr-bound0\"\n");
  std::string out, err;
  EXPECT_EQ(run({}, &out, &err), 1);
  EXPECT_NE(err.find("cannot capture on kaptr-bound0:"), std::string::npos) << err;
  // The command line wins.
  EXPECT_EQ(run({"--interface", "kaptr-given0"}, &out, &err), 1);
  EXPECT_NE(err.find("kaptr-given0"), std::string::npos) << err;
}

// DeviceAccounts decides who may connect (here not root), Enforce turns
// enforcement on.
TEST_F(ProgramTest, RegistrySettingsApply) {
  registry("\"Path\"=\"" + dir + "/\"\n\"DeviceAccounts\"=\"daemon\"\n\"Enforce\"=\"1\"\n");
  std::string cap = capture_file({});
  child kaptr = start({"--read", cap});
  int fd = connect_when_ready(socket_path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), -1) << "root was let in";
  close(fd);
  EXPECT_TRUE(wait_for_text(dir + "/kaptr.log", "connection from uid 0 refused"));
  EXPECT_NE(read_file(dir + "/kaptr.log").find("enforcing"), std::string::npos);
  EXPECT_EQ(kaptr.stop(), 0);
}

// ---- A capture file.

std::vector<frame> two_exchanges() {
  std::vector<frame> f;
  http_exchange(&f, T0, WORKSTATION, SERVER, "/index.html");
  endpoint second = WORKSTATION;
  second.port = 40001;
  http_exchange(&f, T0 + 2000000, second, OTHER_SERVER, "/other.html");
  return f;
}

TEST_F(ProgramTest, PrintReadsAFileIntoLines) {
  std::string cap = capture_file(two_exchanges());
  std::string out, err;
  ASSERT_EQ(run({"--read", cap, "--print"}, &out, &err), 0) << err;
  std::vector<std::string> lines = lines_of(out);
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_EQ(lines.front(), "V 21 0.0.0.0 0.0.0.0 00:00:00:00:00:00 0 kaptr\\x201.0");
  EXPECT_EQ(lines.back().substr(0, 2), "U ") << out;
  EXPECT_NE(out.find("W 21 198.51.100.7 203.0.113.5 00:a0:c9:11:22:33 80 /index.html\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" 203.0.113.6 00:a0:c9:11:22:33 80 /other.html\n"), std::string::npos) << out;
  EXPECT_NE(err.find("end of capture:"), std::string::npos) << err;

  // The same file, the same lines.
  std::string again;
  ASSERT_EQ(run({"--read", cap, "--print"}, &again, &err), 0);
  EXPECT_EQ(again, out);
}

// A monitor on the socket: nothing is read before its DEV_INIT and
// DEV_READY, 'V' comes first, address records reach the engine (a blocked site's access says
// so), and when it leaves after the end of the file the driver ends.
TEST_F(ProgramTest, ServesAFileToAMonitor) {
  registry("\"Path\"=\"" + dir + "/\"\n");
  std::string cap = capture_file(two_exchanges());
  child kaptr = start({"--read", cap});
  int fd = connect_when_ready(socket_path);
  ASSERT_GE(fd, 0);

  // A first monitor that never sends DEV_INIT gets no events and costs none.
  EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 1);
  EXPECT_TRUE(receive(fd, 300).empty());
  close(fd);

  fd = connect_when_ready(socket_path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 1);
  command(fd, DEV_TICK);
  EXPECT_TRUE(receive(fd, 300).empty()) << "an event before DEV_INIT";
  // The monitor's order: DEV_INIT, its start-up blocks, DEV_READY. The
  // file waits for DEV_READY, so its accesses meet those blocks.
  command(fd, DEV_INIT);
  address(fd, DEV_SITE_BLOCK, "203.0.113.5", 2);
  command(fd, DEV_TICK);
  std::vector<event> events = drain(fd, 300);
  ASSERT_EQ(events.size(), 1u) << "only the version before DEV_READY";
  command(fd, DEV_READY);
  ASSERT_TRUE(wait_for_text(dir + "/kaptr.log", "end of capture:"));
  for (const event &e : drain(fd)) events.push_back(e);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].type, 'V');
  EXPECT_EQ(events[0].status, 21u);
  EXPECT_EQ(events[0].text, KAPTR_VERSION);
  bool blocked = false, passed = false;
  for (const event &e : events) {
    if (e.type == 'W' && e.text == "/index.html") blocked = e.status == 22;
    if (e.type == 'W' && e.text == "/other.html") passed = e.status == 21;
  }
  EXPECT_TRUE(blocked) << "the blocked site's access";
  EXPECT_TRUE(passed) << "the other site's access";
  // Everything the engine made was sent, the 'V' record besides.
  std::string log = read_file(dir + "/kaptr.log");
  EXPECT_NE(log.find("end of capture: " + std::to_string(events.size() - 1) + " records"),
            std::string::npos)
      << log;

  EXPECT_EQ(filter(fd, FILTER_NONE), 1);
  close(fd);
  EXPECT_EQ(kaptr.wait(), 0);
  EXPECT_NE(read_file(dir + "/kaptr.log").find("counts (exit)"), std::string::npos);
}

TEST_F(ProgramTest, FileReadingStopsOnSignal) {
  registry("\"Path\"=\"" + dir + "/\"\n");
  std::string cap = capture_file(two_exchanges());
  child kaptr = start({"--read", cap});
  int fd = connect_when_ready(socket_path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kaptr.stop(), 0);
  close(fd);
}

// ---- Live, on the loopback interface of a namespace of the test's own.

class network_namespace {
 public:
  network_namespace() {
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && unshare(CLONE_NEWNET) == 0 &&
          system(
              "ip link set lo up && ip addr add 198.51.100.7/32 dev lo && "
              "ip addr add 203.0.113.5/32 dev lo") == 0;
  }
  ~network_namespace() {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// An HTTP request from 198.51.100.7 to 203.0.113.5:80, both on lo.
void http_over_loopback(const std::string &path) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  inet_pton(AF_INET, SERVER.ip, &sa.sin_addr);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(server, 1), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, WORKSTATION.ip, &from.sin_addr);
  ASSERT_EQ(bind(client, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  int conn = accept(server, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: www.example.com\r\n\r\n";
  ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buf[256];
  ASSERT_GT(recv(conn, buf, sizeof buf, 0), 0);
  send(conn, "HTTP/1.0 200 OK\r\n\r\n", 19, 0);
  close(conn);
  recv(client, buf, sizeof buf, 0);
  close(client);
  close(server);
}

TEST_F(ProgramTest, LivePrintSeesLoopbackTraffic) {
  network_namespace ns;
  ASSERT_TRUE(ns.ok());
  child kaptr = start({"--interface", "lo", "--print", "--user", "root"});
  ASSERT_TRUE(wait_for_text(dir + "/stderr.1", "capture on lo open")) << read_file(kaptr.err);
  http_over_loopback("/live.html");
  EXPECT_TRUE(wait_for_text(kaptr.out, " 203.0.113.5 00:00:00:00:00:00 80 /live.html\n"))
      << read_file(kaptr.out);
  EXPECT_EQ(kaptr.stop(), 0);
  std::vector<std::string> lines = lines_of(read_file(kaptr.out));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().substr(0, 2), "V ");
  EXPECT_EQ(lines.back().substr(0, 2), "U ");
}

uint64_t status_field(pid_t pid, const std::string &name, int base = 16) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return std::stoull(line.substr(name.size() + 1), nullptr, base);
  return ~0ull;
}

// Live as root with no account to switch to: the start fails, naming
// --user, unless root is asked for by name. The log is for root and its
// group only, whatever the umask.
TEST_F(ProgramTest, LiveAsRootNeedsAnAccountOrRootByName) {
  if (getpwnam("kaptr")) GTEST_SKIP() << "this machine has an account kaptr";
  network_namespace ns;
  ASSERT_TRUE(ns.ok());
  registry("\"Path\"=\"" + dir + "/\"\n");
  const mode_t old = umask(0);
  std::string out, err;
  EXPECT_EQ(run({"--interface", "lo", "--print"}, &out, &err), 1);
  umask(old);
  EXPECT_NE(err.find("no account kaptr to run as"), std::string::npos) << err;
  EXPECT_NE(err.find("--user root"), std::string::npos) << err;
  struct stat st {};
  ASSERT_EQ(stat((dir + "/kaptr.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Root opens the capture and the socket, then runs as the account given
// with CAP_NET_RAW only; the monitor's filter request is still answered.
TEST_F(ProgramTest, LiveDriverDropsRootAndServesTheFilter) {
  network_namespace ns;
  ASSERT_TRUE(ns.ok());
  registry("\"Path\"=\"" + dir + "/\"\n\"Bind\"=\"\\\\Device\\\\lo\"\n");
  child kaptr = start({"--user", "nobody"});
  ASSERT_TRUE(wait_for_text(dir + "/kaptr.log", "running as nobody"))
      << read_file(dir + "/kaptr.log");
  EXPECT_EQ(status_field(kaptr.pid, "Uid", 10), 65534u);
  constexpr uint64_t NET_RAW = 1ull << 13;
  EXPECT_EQ(status_field(kaptr.pid, "CapEff"), NET_RAW);
  EXPECT_EQ(status_field(kaptr.pid, "CapPrm"), NET_RAW);
  EXPECT_EQ(status_field(kaptr.pid, "CapBnd"), 0u);

  int fd = connect_when_ready(socket_path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 1);
  command(fd, DEV_INIT);
  std::vector<uint8_t> v = receive(fd);
  EXPECT_EQ(decoded(v).type, 'V');
  http_over_loopback("/as-nobody.html");
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i)
    for (const event &e : drain(fd, 100))
      seen = seen || (e.type == 'W' && e.text == "/as-nobody.html");
  EXPECT_TRUE(seen);
  EXPECT_EQ(filter(fd, FILTER_NONE), 1);
  close(fd);
  // A live driver stays for the next monitor.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waitpid(kaptr.pid, nullptr, WNOHANG), 0);
  EXPECT_EQ(kaptr.stop(), 0);
}

}  // namespace
