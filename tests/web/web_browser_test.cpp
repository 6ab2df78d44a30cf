// The pages in a real browser: Debian's headless chromium, driven over its
// DevTools pipe, against vantrel-web beside a running monitor with the
// scripted driver. Sign in, the dashboard's charts drawn (the bars are in
// the screenshot of the chart), an access from the driver appearing in the
// live view, and a block from a site's page reaching the driver. Skipped
// where chromium is not installed.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "proto/device_records.h"
#include "support/running_monitor.h"
#include "support/scripted_driver.h"
#include "web_fixture.h"

namespace {

const char *const CHROMIUM = "/usr/bin/chromium";

// The DevTools protocol over --remote-debugging-pipe: JSON messages, each
// ended by a zero byte, in on the browser's fd 3 and out on its fd 4.
struct devtools {
  pid_t pid = -1;
  int to = -1, from = -1;
  int next_id = 1;
  std::string pending;
  std::string session;

  bool start(const std::string &profile, const std::string &log) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string profile_arg = "--user-data-dir=" + profile;
    std::vector<std::string> args = {CHROMIUM,
                                     "--headless=new",
                                     "--remote-debugging-pipe",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--disable-sync",
                                     "--disable-component-update",
                                     "--window-size=1280,1000",
                                     profile_arg,
                                     "about:blank"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(in[0], 3);
      dup2(out[1], 4);
      if (log_fd >= 0) {
        dup2(log_fd, 1);
        dup2(log_fd, 2);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(CHROMIUM, argv.data());
      _exit(127);
    }
    if (log_fd >= 0) close(log_fd);
    close(in[0]);
    close(out[1]);
    to = in[1];
    from = out[0];
    return true;
  }

  ~devtools() {
    if (to >= 0) close(to);
    if (from >= 0) close(from);
    if (pid > 0) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // One command; its result, or null after the timeout or on an error.
  json call(const std::string &method, const json &params = json::object(),
            int timeout_ms = 15000) {
    const int id = next_id++;
    json m = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty() && method.rfind("Target.", 0) != 0) m["sessionId"] = session;
    std::string text = m.dump();
    text.push_back('\0');
    if (write(to, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t zero;
      while ((zero = pending.find('\0')) != std::string::npos) {
        json reply = json::parse(pending.substr(0, zero), nullptr, false);
        pending.erase(0, zero + 1);
        if (reply.is_object() && reply.value("id", 0) == id) {
          if (reply.contains("error")) {
            ADD_FAILURE() << method << ": " << reply["error"].dump();
            return nullptr;
          }
          return reply["result"];
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = read(from, buffer, sizeof buffer);
      if (n <= 0) return nullptr;
      pending.append(buffer, static_cast<size_t>(n));
    }
  }

  // A page of its own, with its session for the commands that follow.
  bool open_page() {
    json target = call("Target.createTarget", {{"url", "about:blank"}});
    if (!target.is_object()) return false;
    json attached =
        call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
    if (!attached.is_object()) return false;
    session = attached["sessionId"].get<std::string>();
    return call("Page.enable").is_object() && call("Runtime.enable").is_object();
  }

  json eval(const std::string &expression) {
    json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    if (!r.is_object() || !r.contains("result")) return nullptr;
    return r["result"].value("value", json());
  }

  // Waits for a script expression to be true; false after the timeout.
  bool wait_true(const std::string &expression, int timeout_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (eval(expression) == json(true)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  bool go(const std::string &url, const std::string &path) {
    if (!call("Page.navigate", {{"url", url}}).is_object()) return false;
    return wait_true("location.pathname === " + json(path).dump() +
                     " && document.readyState === 'complete'");
  }
};

std::string base64_decode(const std::string &in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

struct image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel
};

uint32_t be32(const std::string &s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// An 8-bit RGB or RGBA PNG without interlacing, as the browser's
// screenshots are; false for anything else.
bool decode_png(const std::string &png, image *out) {
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
  std::string idat;
  int channels = 0;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = be32(png, at);
    if (at + 12 + length > png.size()) return false;
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, length);
    if (type == "IHDR") {
      if (length < 13) return false;
      out->width = be32(data, 0);
      out->height = be32(data, 4);
      const int depth = uint8_t(data[8]), color = uint8_t(data[9]), interlace = uint8_t(data[12]);
      if (depth != 8 || interlace != 0 || (color != 2 && color != 6)) return false;
      channels = color == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + length;
  }
  if (!channels || !out->width || !out->height || out->width > 10000 || out->height > 10000)
    return false;
  const size_t stride = size_t(out->width) * channels;
  std::vector<uint8_t> raw((stride + 1) * out->height);
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef *>(idat.data()),
                 idat.size()) != Z_OK ||
      raw_size != raw.size())
    return false;
  std::vector<uint8_t> prev(stride, 0), line(stride);
  out->rgb.clear();
  for (uint32_t y = 0; y < out->height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t *src = &raw[y * (stride + 1) + 1];
    for (size_t i = 0; i < stride; ++i) {
      const int a = i >= size_t(channels) ? line[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= size_t(channels) ? prev[i - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0:
          predicted = 0;
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return false;
      }
      line[i] = static_cast<uint8_t>(src[i] + predicted);
    }
    for (uint32_t x = 0; x < out->width; ++x)
      for (int k = 0; k < 3; ++k) out->rgb.push_back(line[x * channels + k]);
    prev = line;
  }
  return true;
}

class web_browser : public running_monitor_test {
 protected:
  web_program webp;
  devtools chrome;

  void SetUp() override {
    if (access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    loopback_only();
    running_monitor_test::SetUp();
    t.sql(
        "insert into Users (Name, Password, CapabilityCode) values ('operator', 'pa55 "
        "w\xc3\xb6rd', 1)");
  }
  void TearDown() override {
    if (webp.proc) {
      EXPECT_EQ(webp.stop(), 0) << webp.proc->output;
    }
    if (mon) running_monitor_test::TearDown();
  }

  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(webp.port) + path;
  }

  // With VANTREL_WEB_SCREENSHOTS naming a folder, the whole page is kept
  // there for a person to look at.
  void keep_screenshot(const std::string &name) {
    const char *dir = std::getenv("VANTREL_WEB_SCREENSHOTS");
    if (!dir) return;
    json full = chrome.call("Page.captureScreenshot", {{"format", "png"}});
    if (full.is_object())
      std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
          << base64_decode(full["data"].get<std::string>());
  }

  // The screenshot of the element the selector picks.
  bool screenshot(const std::string &selector, image *out, std::string *png) {
    json rect = chrome.eval("(() => { const r = document.querySelector(" + json(selector).dump() +
                            ").getBoundingClientRect(); return {x: r.x + scrollX, y: r.y + "
                            "scrollY, width: r.width, height: r.height}; })()");
    if (!rect.is_object()) return false;
    json shot = chrome.call("Page.captureScreenshot", {{"format", "png"},
                                                       {"captureBeyondViewport", true},
                                                       {"clip",
                                                        {{"x", rect["x"]},
                                                         {"y", rect["y"]},
                                                         {"width", rect["width"]},
                                                         {"height", rect["height"]},
                                                         {"scale", 1}}}});
    if (!shot.is_object()) return false;
    *png = base64_decode(shot["data"].get<std::string>());
    return decode_png(*png, out);
  }
};

// Pixels of the bars' colour (#2463a6) or the blocked parts' (#b3261e).
size_t bar_pixels(const image &img) {
  size_t n = 0;
  for (size_t i = 0; i + 2 < img.rgb.size(); i += 3) {
    const int r = img.rgb[i], g = img.rgb[i + 1], b = img.rgb[i + 2];
    if ((std::abs(r - 0x24) < 24 && std::abs(g - 0x63) < 24 && std::abs(b - 0xa6) < 24) ||
        (std::abs(r - 0xb3) < 24 && std::abs(g - 0x26) < 24 && std::abs(b - 0x1e) < 24))
      ++n;
  }
  return n;
}

TEST_F(web_browser, SignInChartsLiveViewAndBlock) {
  start();
  for (int i = 0; i < 6; ++i) web("198.51.100.7", "203.0.113.5", "/page" + std::to_string(i));
  web("198.51.100.7", "203.0.113.6", "/casino", 22);
  settle();
  webp.start({"--store", t.db_path}, t.env());
  ASSERT_TRUE(chrome.start(t.root + "/chromium", t.root + "/chromium.log"));
  ASSERT_TRUE(chrome.open_page()) << t.read_file("../chromium.log");

  // Sign in through the form, as a person does.
  ASSERT_TRUE(chrome.go(url("/"), "/signin"));
  chrome.eval(
      "document.querySelector('input[name=name]').value = 'operator';"
      "document.querySelector('input[name=password]').value = 'pa55 w\xc3\xb6rd';"
      "document.querySelector('form.signin').submit(); true");
  ASSERT_TRUE(chrome.wait_true("location.pathname === '/' && document.readyState === 'complete'"));
  EXPECT_EQ(chrome.eval("document.title"), "Dashboard - Vantrel Monitor");

  // Both charts drawn, and the bars are in the picture.
  ASSERT_TRUE(chrome.wait_true("document.querySelectorAll('figure.chart.drawn svg').length === 2"));
  image chart;
  std::string png;
  ASSERT_TRUE(screenshot("figure.chart svg", &chart, &png));
  EXPECT_GT(chart.width, 200u);
  const size_t bars = bar_pixels(chart);
  EXPECT_GT(bars, 200u) << "the chart's screenshot shows no bars";
  if (const char *dir = std::getenv("VANTREL_WEB_SCREENSHOTS")) {
    std::ofstream(std::string(dir) + "/chart.png", std::ios::binary) << png;
  }
  keep_screenshot("dashboard.png");

  // The live view shows an access the driver sends now.
  ASSERT_TRUE(chrome.go(url("/live"), "/live"));
  ASSERT_TRUE(
      chrome.wait_true("document.getElementById('live-state').textContent.startsWith('Live')"));
  const auto sent = std::chrono::steady_clock::now();
  web("198.51.100.9", "203.0.113.20", "/seen-live");
  ASSERT_TRUE(chrome.wait_true(
      "document.querySelector('#live tbody tr').textContent.includes('HTTP:/seen-live')", 10000));
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  RecordProperty("live_delay_ms", static_cast<int>(delay.count()));
  std::printf("live view: the access appeared %lld ms after the driver sent it\n",
              static_cast<long long>(delay.count()));
  keep_screenshot("live.png");

  // Block that site from its page.
  ASSERT_TRUE(chrome.go(url("/site/203.0.113.20"), "/site/203.0.113.20"));
  chrome.eval(
      "[...document.querySelectorAll('form.inline button')]"
      ".find(b => b.textContent === 'Block').click(); true");
  EXPECT_TRUE(drv->wait_for(
      [](const driver_packet &p) {
        return is_address(p) && address_code(p) == DEV_SITE_BLOCK &&
               address_ip(p) == "203.0.113.20";
      },
      10000));
  EXPECT_TRUE(
      chrome.wait_true("document.querySelector('.notice') !== null && "
                       "document.querySelector('.notice').textContent.includes('took')"));
  keep_screenshot("site.png");
  // The policy page lists the new block.
  ASSERT_TRUE(chrome.go(url("/policy"), "/policy"));
  EXPECT_EQ(chrome.eval("document.querySelector('main').textContent.includes('203.0.113.20')"),
            json(true));
  keep_screenshot("policy.png");
}

// IPv6 rows the monitor would have made: the browser follows the pages'
// links to them, opens one by its percent-encoded address, and sends a
// policy change for one from the policy page's form.
TEST_F(web_browser, IPv6SitesAndWorkstationsByTheirLinksAndTheForm) {
  const std::string d = std::to_string(today_int());
  t.sql("insert into Sites (SiteAddress, SiteName, UsageLevel, DateInt) values "
        "('2001:db8::5', 'v6.example.test', 2, " + d + ");"
        "insert into Workstations (WorkstationAddress, WorkstationName, DateInt) values "
        "('2001:db8::7', 'pc-v6', " + d + ");"
        "insert into XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt) "
        "values (1, 1, 0, 0, 0, " + d + ", 120000), (1, 1, 0, 0, 1, " + d + ", 120100);");
  webp.start({"--store", t.db_path}, t.env());
  ASSERT_TRUE(chrome.start(t.root + "/chromium", t.root + "/chromium.log"));
  ASSERT_TRUE(chrome.open_page());
  ASSERT_TRUE(chrome.go(url("/"), "/signin"));
  chrome.eval(
      "document.querySelector('input[name=name]').value = 'operator';"
      "document.querySelector('input[name=password]').value = 'pa55 w\xc3\xb6rd';"
      "document.querySelector('form.signin').submit(); true");
  ASSERT_TRUE(chrome.wait_true("location.pathname === '/' && document.readyState === 'complete'"));

  // The sites report links the site; the link leads to its page.
  ASSERT_TRUE(chrome.go(url("/sites"), "/sites"));
  chrome.eval("[...document.querySelectorAll('main a')]"
              ".find(a => a.textContent === 'v6.example.test').click(); true");
  ASSERT_TRUE(chrome.wait_true("location.pathname === '/site/2001:db8::5' && "
                               "document.readyState === 'complete'"))
      << chrome.eval("location.href").dump();
  EXPECT_EQ(chrome.eval("document.title"), "Site v6.example.test (2001:db8::5) - Vantrel Monitor");

  // The workstation by its address as encodeURIComponent writes it; its
  // page links the site back.
  ASSERT_TRUE(chrome.go(url("/workstation/2001%3Adb8%3A%3A7"), "/workstation/2001%3Adb8%3A%3A7"));
  EXPECT_EQ(chrome.eval("document.title"), "Workstation pc-v6 (2001:db8::7) - Vantrel Monitor");
  EXPECT_EQ(chrome.eval("[...document.querySelectorAll('main a')].some(a => "
                        "a.getAttribute('href') === '/site/2001:db8::5')"),
            json(true));
  keep_screenshot("workstation_v6.png");

  // Open the blocked site from its page: the page it came back to says
  // what was sent, for the address as stored.
  ASSERT_TRUE(chrome.go(url("/site/2001:db8::5"), "/site/2001:db8::5"));
  chrome.eval("[...document.querySelectorAll('form.inline button')]"
              ".find(b => b.textContent === 'Open').click(); true");
  EXPECT_TRUE(chrome.wait_true(
      "location.pathname === '/site/2001:db8::5' && document.querySelector('.notice') !== null"
      " && document.querySelector('.notice').textContent.includes('Open 2001:db8::5')",
      15000))
      << chrome.eval("document.body.textContent").dump();

  // The policy page's form with the address in another of its forms.
  ASSERT_TRUE(chrome.go(url("/policy"), "/policy"));
  chrome.eval(
      "document.querySelector('input[name=address]').value = '2001:DB8:0:0::5';"
      "document.querySelector('select[name=action]').value = 'site-nomon';"
      "document.querySelector('input[name=address]').form.submit(); true");
  EXPECT_TRUE(chrome.wait_true(
      "document.querySelector('.notice') !== null && document.querySelector('.notice')"
      ".textContent.includes('Stop monitoring 2001:db8::5')",
      15000))
      << chrome.eval("document.body.textContent").dump();
  keep_screenshot("policy_v6.png");
}

}  // namespace
