// The application parsers of apps.h and the line helper they share: each
// protocol's normal items, every item cut short (PARSE_MORE, never an
// early PARSE_FOUND), the stream handed over in pieces as the engine
// would, and hostile input (lengths that lie, endless lines, huge RADIUS
// attributes, a SOCKS request without its terminators).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apps/apps.h"
#include "apps/lines.h"

namespace {

using namespace std::string_literals;  // "...\0..."s keeps its zero bytes
using bytes = std::vector<uint8_t>;
using parser = int (*)(app_state *, const uint8_t *, size_t, app_item *);

const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// What a parser reported over a stream: each found item as its type and
// text, the last result (PARSE_MORE when every byte was taken) and the
// bytes taken.
struct run_result {
  std::vector<std::string> items;  // "W /index.html"
  int last = PARSE_MORE;
  size_t used = 0;
};

std::string item_string(const app_item &item) { return std::string(1, item.type) + " " + std::string(item.text); }

// Calls the parser as the engine does, on everything not yet consumed, until
// it wants more or gives up; checks what every call hands back.
run_result run_once(parser p, app_state *st, const uint8_t *buf, size_t len) {
  run_result out;
  while (out.used < len) {
    app_item item;
    const app_state before = *st;
    const int r = p(st, buf + out.used, len - out.used, &item);
    out.last = r;
    if (r == PARSE_MORE) {
      // Asked again with more bytes, it must start from the same state.
      EXPECT_EQ(st->phase, before.phase);
      EXPECT_EQ(st->sub, before.sub);
      EXPECT_EQ(st->skip, before.skip);
      break;
    }
    if (r == PARSE_INVALID || r == PARSE_SECURED) break;
    EXPECT_TRUE(r == PARSE_FOUND || r == PARSE_SKIP) << r;
    EXPECT_GT(item.consumed, 0u);
    EXPECT_LE(item.consumed, len - out.used);
    if (item.consumed == 0 || item.consumed > len - out.used) break;
    if (r == PARSE_FOUND) {
      if (!item.text.empty()) {
        const auto *t = reinterpret_cast<const uint8_t *>(item.text.data());
        EXPECT_GE(t, buf);
        EXPECT_LE(t + item.text.size(), buf + len);
      }
      out.items.push_back(item_string(item));
    }
    out.used += item.consumed;
  }
  if (out.used == len) out.last = PARSE_MORE;  // read to its end: would wait for more
  return out;
}

run_result run(parser p, const std::string &stream) {
  app_state st;
  return run_once(p, &st, u8(stream), stream.size());
}

// The stream handed over in pieces of `piece` bytes: what is not consumed
// waits in a buffer for the next piece, as in the engine.
run_result run_in_pieces(parser p, const std::string &stream, size_t piece) {
  app_state st;
  run_result total;
  std::string pending;
  for (size_t at = 0; at < stream.size(); at += piece) {
    pending += stream.substr(at, piece);
    const run_result r = run_once(p, &st, u8(pending), pending.size());
    total.items.insert(total.items.end(), r.items.begin(), r.items.end());
    total.last = r.last;
    pending.erase(0, r.used);
    if (r.last == PARSE_INVALID || r.last == PARSE_SECURED) break;
  }
  return total;
}

// Every way of cutting the stream gives the same items as the whole of it.
void expect_same_in_pieces(parser p, const std::string &stream) {
  const run_result whole = run(p, stream);
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const run_result r = run_in_pieces(p, stream, piece);
    ASSERT_EQ(r.items, whole.items);
  }
  for (size_t at = 1; at < stream.size(); ++at) {
    SCOPED_TRACE("cut at " + std::to_string(at));
    app_state st;
    run_result first = run_once(p, &st, u8(stream), at);
    std::string rest = stream.substr(first.used);
    if (first.last == PARSE_INVALID || first.last == PARSE_SECURED) {
      ASSERT_EQ(first.items, whole.items);
      continue;
    }
    run_result second = run_once(p, &st, u8(rest), rest.size());
    first.items.insert(first.items.end(), second.items.begin(), second.items.end());
    ASSERT_EQ(first.items, whole.items);
  }
}

// One item: every prefix of it is PARSE_MORE, and the whole is the result
// given with all of it consumed.
void expect_whole_item(parser p, const std::string &item, int result, const app_state &start = {}) {
  for (size_t k = 0; k < item.size(); ++k) {
    const std::string prefix = item.substr(0, k);  // its own allocation: reads past it are caught
    app_state st = start;
    app_item out;
    ASSERT_EQ(p(&st, u8(prefix), prefix.size(), &out), PARSE_MORE)
        << "prefix of " << k << " bytes of " << testing::PrintToString(item);
  }
  app_state st = start;
  app_item out;
  ASSERT_EQ(p(&st, u8(item), item.size(), &out), result);
  EXPECT_EQ(out.consumed, item.size());
}

struct stream_case {
  const char *name;
  std::string stream;
  std::vector<std::string> items;
  int last;  // PARSE_MORE when the whole stream was read
};
void PrintTo(const stream_case &c, std::ostream *os) { *os << c.name; }
std::string case_name(const testing::TestParamInfo<stream_case> &i) { return i.param.name; }

void check_stream(parser p, const stream_case &c) {
  const run_result r = run(p, c.stream);
  EXPECT_EQ(r.items, c.items);
  EXPECT_EQ(r.last, c.last);
  expect_same_in_pieces(p, c.stream);
}

// ---------------------------------------------------------------- lines

TEST(ParserLines, EndsAtLfWithOrWithoutCr) {
  struct line_case {
    std::string in;
    int result;
    std::string text;
    size_t length;
  };
  for (const line_case &c : {line_case{"RETR a\r\nnext", PARSE_FOUND, "RETR a", 8},
                             line_case{"RETR a\nnext", PARSE_FOUND, "RETR a", 7},
                             line_case{"\r\n", PARSE_FOUND, "", 2},
                             line_case{"\n", PARSE_FOUND, "", 1},
                             line_case{"a\rb\r\n", PARSE_FOUND, "a\rb", 5},
                             line_case{"a\r\r\n", PARSE_FOUND, "a\r", 4},
                             line_case{std::string("a\0b\n", 4), PARSE_FOUND, std::string("a\0b", 3), 4},
                             line_case{"RETR a\r", PARSE_MORE, "", 0},
                             line_case{"RETR a", PARSE_MORE, "", 0},
                             line_case{"", PARSE_MORE, "", 0},
                             line_case{std::string(100000, 'x'), PARSE_MORE, "", 0}}) {
    text_line line;
    ASSERT_EQ(next_line(u8(c.in), c.in.size(), &line), c.result) << testing::PrintToString(c.in);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.length, c.length);
  }
  text_line line;
  EXPECT_EQ(next_line(nullptr, 0, &line), PARSE_MORE);
}

TEST(ParserLines, SplitsTheCommandFromItsArgumentAsSent) {
  struct split_case {
    std::string line, command, argument;
  };
  for (const split_case &c : {split_case{"RETR my file.txt", "RETR", "my file.txt"},
                              split_case{"RETR  \tpadded  ", "RETR", "padded  "},
                              split_case{"QUIT", "QUIT", ""},
                              split_case{"QUIT ", "QUIT", ""},
                              split_case{"", "", ""},
                              split_case{" lead", "", "lead"}}) {
    const command_line cl = split_command(c.line);
    EXPECT_EQ(cl.command, c.command) << c.line;
    EXPECT_EQ(cl.argument, c.argument) << c.line;
  }
}

TEST(ParserLines, CommandsCompareWithoutCase) {
  static constexpr line_command table[] = {{"RETR", 1}, {"STOR", 2}};
  EXPECT_TRUE(same_token("retr", "RETR"));
  EXPECT_TRUE(same_token("Content-Length", "content-length"));
  EXPECT_FALSE(same_token("RET", "RETR"));
  EXPECT_FALSE(same_token("RETRX", "RETR"));
  EXPECT_FALSE(same_token("R\xc5TR", "RETR"));
  ASSERT_NE(find_command(table, "sToR"), nullptr);
  EXPECT_EQ(find_command(table, "sToR")->action, 2);
  EXPECT_EQ(find_command(table, "LIST"), nullptr);
  const std::string in = "retr x\r\n";
  command_step step;
  ASSERT_EQ(next_command(u8(in), in.size(), table, &step), PARSE_FOUND);
  ASSERT_NE(step.entry, nullptr);
  EXPECT_EQ(step.entry->action, 1);
  EXPECT_EQ(step.command.argument, "x");
  EXPECT_EQ(step.line.length, in.size());
  EXPECT_EQ(next_command(u8(in), in.size() - 1, table, &step), PARSE_MORE);
}

// ---------------------------------------------------------------- classify

std::string tls_hello(const std::string &host, bool sni_first = false);

struct classify_case {
  const char *name;
  uint16_t port;
  std::string start;
  int result;
  app_kind kind;
};
void PrintTo(const classify_case &c, std::ostream *os) { *os << c.name; }

class ParserClassify : public testing::TestWithParam<classify_case> {};

TEST_P(ParserClassify, TellsTheKind) {
  const classify_case &c = GetParam();
  app_kind kind = APP_UNKNOWN;
  ASSERT_EQ(classify_stream(c.port, u8(c.start), c.start.size(), &kind), c.result);
  if (c.result == PARSE_FOUND) {
    EXPECT_EQ(kind, c.kind);
  }
  // Until the kind is found, every shorter start is PARSE_MORE.
  if (c.result == PARSE_FOUND && c.port != 23) {
    size_t k = 0;
    for (; k < c.start.size(); ++k) {
      const std::string prefix = c.start.substr(0, k);
      app_kind early = APP_UNKNOWN;
      const int r = classify_stream(c.port, u8(prefix), prefix.size(), &early);
      if (r != PARSE_MORE) {
        EXPECT_EQ(early, c.kind) << "decided at " << k << " bytes";
        break;
      }
    }
    EXPECT_GT(k, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parser, ParserClassify,
    testing::Values(
        classify_case{"http", 80, "GET /index.html HTTP/1.1\r\n", PARSE_FOUND, APP_HTTP},
        classify_case{"http_any_port", 5000, "POST /form HTTP/1.0\r\n", PARSE_FOUND, APP_HTTP},
        classify_case{"http_proxy_url", 3128, "GET http://example.com/ HTTP/1.1\r\n", PARSE_FOUND,
                      APP_HTTP},
        classify_case{"http_connect", 8080, "CONNECT example.com:443 HTTP/1.1\r\n", PARSE_FOUND,
                      APP_HTTP},
        classify_case{"http_registered_method_is_enough", 80, "GET /", PARSE_FOUND, APP_HTTP},
        classify_case{"http_other_method_with_version", 8080, "PROPFIND /dav HTTP/1.1\r\n",
                      PARSE_FOUND, APP_HTTP},
        classify_case{"http_other_method_without_version", 80, "PROPFIND /dav\r\n", PARSE_FOUND,
                      APP_NONE},
        classify_case{"http_lower_case_method", 80, "get / HTTP/1.1\r\n", PARSE_FOUND, APP_NONE},
        classify_case{"http_method_cut", 80, "GE", PARSE_MORE, APP_NONE},
        classify_case{"http_method_then_space", 80, "GET ", PARSE_MORE, APP_NONE},
        classify_case{"http_space_first", 80, " GET / HTTP/1.1\r\n", PARSE_FOUND, APP_NONE},
        classify_case{"http_no_target", 80, "GET  HTTP/1.1\r\n", PARSE_FOUND, APP_NONE},
        classify_case{"http_bad_version", 8080, "MKCOL /x HTTX/1.1\r\n", PARSE_FOUND, APP_NONE},
        classify_case{"http_on_ftp_port", 21, "GET / HTTP/1.0\r\n", PARSE_FOUND, APP_HTTP},
        classify_case{"http_on_nntp_port", 119, "POST /x HTTP/1.1\r\n", PARSE_FOUND, APP_HTTP},
        classify_case{"tls", 443, tls_hello("www.example.com"), PARSE_FOUND, APP_TLS},
        classify_case{"tls_any_port", 8443, tls_hello("www.example.com"), PARSE_FOUND, APP_TLS},
        classify_case{"tls_cut", 443, tls_hello("x").substr(0, 5), PARSE_MORE, APP_NONE},
        classify_case{"tls_not_a_hello", 443, std::string("\x16\x03\x01\x00\x30\x02", 6),
                      PARSE_FOUND, APP_NONE},
        classify_case{"tls_bad_version", 443, std::string("\x16\x04\x01\x00\x30\x01", 6),
                      PARSE_FOUND, APP_NONE},
        classify_case{"tls_minor_past_0x0f", 443, std::string("\x16\x03\x10\x00\x30\x01", 6),
                      PARSE_FOUND, APP_NONE},
        classify_case{"ftp", 21, "USER anonymous\r\n", PARSE_FOUND, APP_FTP},
        classify_case{"ftp_line_not_ended", 21, "USER anonymous", PARSE_MORE, APP_NONE},
        classify_case{"nntp", 119, "CAPABILITIES\r\n", PARSE_FOUND, APP_NNTP},
        classify_case{"nntp_head_is_no_http", 119, "HEAD <a@b>\r\n", PARSE_FOUND, APP_NNTP},
        classify_case{"nntp_mode_reader", 119, "MODE READER\r\n", PARSE_FOUND, APP_NNTP},
        classify_case{"gopher", 70, "/docs/about\r\n", PARSE_FOUND, APP_GOPHER},
        classify_case{"gopher_empty_selector", 70, "\r\n", PARSE_FOUND, APP_GOPHER},
        classify_case{"telnet_with_no_bytes", 23, "", PARSE_FOUND, APP_TELNET},
        classify_case{"telnet_with_bytes", 23, "GET / HTTP/1.1\r\n", PARSE_FOUND, APP_TELNET},
        classify_case{"socks4", 1080, std::string("\x04\x01\x00\x50\x0a\x00\x00\x01u\0", 10),
                      PARSE_FOUND, APP_SOCKS},
        classify_case{"socks5_is_still_socks", 1080, std::string("\x05\x01\x00", 3), PARSE_FOUND,
                      APP_SOCKS},
        classify_case{"nothing_yet", 1080, "", PARSE_MORE, APP_NONE},
        classify_case{"other_port", 5000, "hello there\r\n", PARSE_FOUND, APP_NONE},
        classify_case{"ssh", 22, "SSH-2.0-OpenSSH_9.6\r\n", PARSE_FOUND, APP_NONE},
        classify_case{"binary", 6000, std::string("\0\0\0\x10", 4), PARSE_FOUND, APP_NONE}),
    [](const testing::TestParamInfo<classify_case> &i) { return std::string(i.param.name); });

TEST(ParserClassifyLimits, AnEndlessTargetWaitsForTheCallersLimit) {
  // An unregistered method needs its version: its target may run on.
  const std::string start = "PURGE /" + std::string(5000, 'a');
  app_kind kind;
  EXPECT_EQ(classify_stream(80, u8(start), start.size(), &kind), PARSE_MORE);
  // A method longer than any there is, is not one.
  const std::string token = std::string(40, 'A') + " /x HTTP/1.1\r\n";
  EXPECT_EQ(classify_stream(80, u8(token), token.size(), &kind), PARSE_FOUND);
  EXPECT_EQ(kind, APP_NONE);
}

TEST(ParserApplicationId, ByTheServersPort) {
  const std::pair<uint16_t, uint8_t> table[] = {
      {80, 1},   {8000, 1},   {8080, 1},   {3128, 1},   {443, 2},  {20, 3},    {21, 3},
      {23, 4},   {70, 5},     {119, 6},    {1080, 7},   {1812, 8}, {1813, 8},  {1645, 8},
      {1646, 8}, {8443, 0},   {8081, 0},   {30000, 0},  {0, 0},    {65535, 0}};
  for (const auto &[port, id] : table) EXPECT_EQ(application_id(port), id) << port;
}

// ---------------------------------------------------------------- HTTP

class ParserHttp : public testing::TestWithParam<stream_case> {};
TEST_P(ParserHttp, ReportsEachRequest) { check_stream(parse_http, GetParam()); }

const std::string GET_A = "GET /a HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
const std::string GET_B = "GET /b HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
// A request with a body of its own: a request hidden in it is not one.
const std::string HIDDEN = "GET /hidden HTTP/1.1\r\n\r\n!!";
const std::string POST_HIDDEN =
    "POST /form HTTP/1.1\r\nContent-Length: " + std::to_string(HIDDEN.size()) + "\r\n\r\n" + HIDDEN;

INSTANTIATE_TEST_SUITE_P(
    Parser, ParserHttp,
    testing::Values(
        stream_case{"one", GET_A, {"W /a"}, PARSE_MORE},
        stream_case{"pipelined", GET_A + GET_B + GET_A, {"W /a", "W /b", "W /a"}, PARSE_MORE},
        stream_case{"lf_only", "GET /lf HTTP/1.0\nHost: x\n\n", {"W /lf"}, PARSE_MORE},
        stream_case{"proxy_url", "GET http://www.example.com/x?y=1 HTTP/1.1\r\nHost: www.example.com\r\n\r\n",
                    {"W http://www.example.com/x?y=1"}, PARSE_MORE},
        stream_case{"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", {"W *"}, PARSE_MORE},
        stream_case{"raw_utf8_target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", {"W /caf\xc3\xa9"}, PARSE_MORE},
        stream_case{"head_without_fields", "HEAD / HTTP/1.1\r\n\r\n" + GET_B, {"W /", "W /b"}, PARSE_MORE},
        stream_case{"body_is_passed_over", POST_HIDDEN + GET_B, {"W /form", "W /b"}, PARSE_MORE},
        stream_case{"field_names_any_case",
                    "PUT /up HTTP/1.1\r\ncontent-LENGTH:\t3 \r\n\r\nabc" + GET_B, {"W /up", "W /b"}, PARSE_MORE},
        stream_case{"same_length_twice",
                    "POST /p HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nxy" + GET_A,
                    {"W /p", "W /a"}, PARSE_MORE},
        stream_case{"empty_lines_between", GET_A + "\r\n\r\n" + GET_B, {"W /a", "W /b"}, PARSE_MORE},
        stream_case{"connect_is_a_tunnel",
                    "CONNECT www.example.com:443 HTTP/1.1\r\nHost: www.example.com:443\r\n\r\n" + GET_A,
                    {"W www.example.com:443"}, PARSE_INVALID},
        stream_case{"chunked_body_is_passed_over",
                    "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + GET_A,
                    {"W /c", "W /a"}, PARSE_MORE},
        // The request is the chunked body's first chunk-size line: no hex.
        stream_case{"chunked_without_a_body",
                    "POST /c HTTP/1.1\r\ntransfer-encoding: gzip, Chunked\r\n\r\n" + GET_A, {"W /c"},
                    PARSE_INVALID},
        stream_case{"coding_other_than_chunked_runs_to_the_end",
                    "POST /c HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" + GET_A, {"W /c"},
                    PARSE_INVALID},
        // Followed by either length, GET_A would be found (or "xyGET" refused).
        stream_case{"lengths_that_disagree",
                    "POST /p HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 2\r\n\r\nxy" + GET_A,
                    {"W /p"}, PARSE_INVALID},
        stream_case{"lengths_that_disagree_other_way",
                    "POST /p HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 0\r\n\r\nxy" + GET_A,
                    {"W /p"}, PARSE_INVALID},
        stream_case{"length_not_a_number", "POST /p HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n" + GET_A,
                    {"W /p"}, PARSE_INVALID},
        stream_case{"negative_length", "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + GET_A,
                    {"W /p"}, PARSE_INVALID},
        stream_case{"length_of_twenty_digits",
                    "POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n" + GET_A,
                    {"W /p"}, PARSE_INVALID},
        stream_case{"folded_length", "POST /p HTTP/1.1\r\nContent-Length: 2\r\n 0\r\n\r\nxy" + GET_A,
                    {"W /p"}, PARSE_INVALID},
        stream_case{"folded_other_field", "GET /f HTTP/1.1\r\nX-Long: a\r\n b\r\n\r\n" + GET_A,
                    {"W /f", "W /a"}, PARSE_MORE},
        stream_case{"http_0_9_is_the_last", "GET /old\r\n" + GET_A, {"W /old"}, PARSE_INVALID},
        stream_case{"not_a_request", "\x16\x03\x01\x02\x00\x01"s, {}, PARSE_INVALID},
        stream_case{"garbage_after_a_request", GET_A + "\x81\x85\x37\xfa\x21\x3d", {"W /a"}, PARSE_INVALID},
        stream_case{"space_before_method", " GET / HTTP/1.1\r\n\r\n", {}, PARSE_INVALID},
        stream_case{"two_spaces", "GET  / HTTP/1.1\r\n\r\n", {}, PARSE_INVALID},
        stream_case{"bad_version", "GET / HTTX/1.1\r\n\r\n", {}, PARSE_INVALID},
        stream_case{"version_cut_to_nothing", "GET / \r\n\r\n", {}, PARSE_INVALID},
        stream_case{"no_target", "GET\r\n\r\n", {}, PARSE_INVALID},
        stream_case{"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {}, PARSE_INVALID},
        stream_case{"head_not_finished", "GET /wait HTTP/1.1\r\nHost: x\r\n", {}, PARSE_MORE}),
    case_name);

TEST(ParserHttpItems, EveryPrefixOfAHeadWantsMore) {
  for (const std::string &head : {GET_A, std::string("GET /lf HTTP/1.0\n\n"),
                                  std::string("GET /x HTTP/1.1\r\nA: b\r\nContent-Length: 4\r\n\r\n"),
                                  std::string("GET /old\r\n")})
    expect_whole_item(parse_http, head, PARSE_FOUND);
}

TEST(ParserHttpItems, TheBodyIsTakenFromSkipAsItComes) {
  app_state st;
  app_item item;
  const std::string head = "POST /big HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  ASSERT_EQ(parse_http(&st, u8(head), head.size(), &item), PARSE_FOUND);
  EXPECT_EQ(item.text, "/big");
  EXPECT_EQ(item.consumed, head.size());
  EXPECT_EQ(st.skip, 10u);
  const std::string part = "abc";
  ASSERT_EQ(parse_http(&st, u8(part), part.size(), &item), PARSE_SKIP);
  EXPECT_EQ(item.consumed, 3u);
  EXPECT_EQ(st.skip, 7u);
  const std::string rest = "defghij" + GET_B;
  ASSERT_EQ(parse_http(&st, u8(rest), rest.size(), &item), PARSE_SKIP);
  EXPECT_EQ(item.consumed, 7u);
  EXPECT_EQ(st.skip, 0u);
  ASSERT_EQ(parse_http(&st, u8(rest) + 7, rest.size() - 7, &item), PARSE_FOUND);
  EXPECT_EQ(item.text, "/b");
  // A skip larger than anything that fits a buffer.
  st.skip = uint64_t{1} << 40;
  ASSERT_EQ(parse_http(&st, u8(rest), rest.size(), &item), PARSE_SKIP);
  EXPECT_EQ(item.consumed, rest.size());
  EXPECT_EQ(st.skip, (uint64_t{1} << 40) - rest.size());
}

TEST(ParserHttpItems, EndlessFieldsWaitForTheCallersLimit) {
  std::string head = "GET /endless HTTP/1.1\r\n";
  while (head.size() < 200000) head += "X-Filler: aaaaaaaaaaaaaaaaaaaa\r\n";
  app_state st;
  app_item item;
  EXPECT_EQ(parse_http(&st, u8(head), head.size(), &item), PARSE_MORE);
  const std::string endless_line = "GET /" + std::string(200000, 'a');
  EXPECT_EQ(parse_http(&st, u8(endless_line), endless_line.size(), &item), PARSE_MORE);
}

TEST(ParserHttpItems, AfterTheStopEveryCallIsInvalid) {
  app_state st;
  app_item item;
  const std::string c = "CONNECT h:443 HTTP/1.1\r\n\r\n";
  ASSERT_EQ(parse_http(&st, u8(c), c.size(), &item), PARSE_FOUND);
  EXPECT_EQ(parse_http(&st, u8(GET_A), GET_A.size(), &item), PARSE_INVALID);
  EXPECT_EQ(parse_http(&st, u8(GET_A), 0, &item), PARSE_INVALID);
}

// ---------------------------------------------------------------- TLS

std::string be16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be24(size_t v) { return static_cast<char>(v >> 16) + be16(v); }

std::string extension(uint16_t type, const std::string &data) { return be16(type) + be16(data.size()) + data; }
std::string sni_extension(const std::string &host, uint8_t name_type = 0) {
  const std::string entry = static_cast<char>(name_type) + be16(host.size()) + host;
  return extension(0, be16(entry.size()) + entry);
}

struct hello_spec {
  std::string extensions;          // the extensions' bytes
  bool has_extensions = true;
  std::string session_id = std::string(32, '\x22');
  std::string suites = std::string("\x13\x01\x13\x02\xc0\x2f", 6);
  int record_extra = 0;            // added to the record's length field
  int hello_extra = 0;             // added to the handshake's length field
  uint8_t handshake_type = 1;
};

std::string hello_body(const hello_spec &s) {
  std::string body = std::string("\x03\x03", 2) + std::string(32, '\x11');
  body += static_cast<char>(s.session_id.size()) + s.session_id;
  body += be16(s.suites.size()) + s.suites;
  body += std::string("\x01\x00", 2);
  if (s.has_extensions) body += be16(s.extensions.size()) + s.extensions;
  return body;
}
std::string hello_record(const hello_spec &s) {
  const std::string body = hello_body(s);
  const std::string hs = static_cast<char>(s.handshake_type) +
                         be24(static_cast<size_t>(static_cast<int>(body.size()) + s.hello_extra)) + body;
  return std::string("\x16\x03\x01", 3) + be16(static_cast<size_t>(static_cast<int>(hs.size()) + s.record_extra)) + hs;
}

std::string tls_hello(const std::string &host, bool sni_first) {
  const std::string before = extension(0x000a, std::string("\x00\x02\x00\x1d", 4)) +
                             extension(0x002b, std::string("\x02\x03\x04", 3));
  const std::string after = extension(0x0033, std::string(38, '\x44')) + extension(0x0015, std::string(200, '\0'));
  hello_spec s;
  s.extensions = sni_first ? sni_extension(host) + before + after : before + after + sni_extension(host);
  return hello_record(s);
}

TEST(ParserTls, ReportsTheServerName) {
  for (bool first : {false, true}) {
    const std::string hello = tls_hello("www.example.com", first);
    const run_result r = run(parse_tls, hello + "\x17\x03\x03\x00\x10"s + std::string(16, 'e'));
    EXPECT_EQ(r.items, std::vector<std::string>{"B www.example.com"});
    EXPECT_EQ(r.last, PARSE_INVALID);  // nothing after the hello is read
    expect_whole_item(parse_tls, hello, PARSE_FOUND);
    expect_same_in_pieces(parse_tls, hello);
  }
}

TEST(ParserTls, OnlyTheFirstHelloIsReported) {
  // A second ClientHello (after a HelloRetryRequest) is not read.
  const run_result r = run(parse_tls, tls_hello("one.example") + tls_hello("two.example"));
  EXPECT_EQ(r.items, std::vector<std::string>{"B one.example"});
  EXPECT_EQ(r.last, PARSE_INVALID);
}

TEST(ParserTls, WithoutAServerNameTheTextIsEmpty) {
  hello_spec none;
  none.extensions = extension(0x000a, std::string("\x00\x02\x00\x1d", 4));
  hello_spec no_list;
  no_list.has_extensions = false;
  hello_spec empty_list;
  hello_spec other_name_type;
  other_name_type.extensions = sni_extension("x", 7);
  for (const hello_spec &s : {none, no_list, empty_list, other_name_type}) {
    const std::string hello = hello_record(s);
    expect_whole_item(parse_tls, hello, PARSE_FOUND);
    app_state st;
    app_item item;
    ASSERT_EQ(parse_tls(&st, u8(hello), hello.size(), &item), PARSE_FOUND);
    EXPECT_EQ(item.type, 'B');
    EXPECT_TRUE(item.text.empty());
  }
}

TEST(ParserTls, AHelloLongerThanItsRecordIsReadAsFarAsItGoes) {
  // The handshake and its extensions claim 300 bytes more than the record
  // holds: the rest is in the next record.
  hello_spec s;
  s.extensions = sni_extension("first.example") + be16(0x0015) + be16(400) + std::string(100, '\0');
  std::string record = hello_record(s);
  const std::string body = hello_body(s);
  record.replace(6, 3, be24(body.size() + 300));
  record.replace(record.size() - s.extensions.size() - 2, 2, be16(s.extensions.size() + 300));
  app_state st;
  app_item item;
  ASSERT_EQ(parse_tls(&st, u8(record), record.size(), &item), PARSE_FOUND);
  EXPECT_EQ(item.text, "first.example");
  EXPECT_EQ(item.consumed, record.size());
  // Not so when the extensions end where the record does.
  std::string inconsistent = hello_record(s);
  inconsistent.replace(6, 3, be24(body.size() + 300));
  app_state st1;
  EXPECT_EQ(parse_tls(&st1, u8(inconsistent), inconsistent.size(), &item), PARSE_INVALID);

  // The name would be in the next record: reported without one.
  hello_spec late;
  late.extensions = extension(0x0015, std::string(100, '\0')) + sni_extension("late.example");
  std::string cut_record = hello_record(late);
  const size_t keep = cut_record.size() - 20;  // the server_name's end is in the next record
  cut_record.resize(keep);
  cut_record.replace(3, 2, be16(keep - 5));
  app_state st2;
  ASSERT_EQ(parse_tls(&st2, u8(cut_record), cut_record.size(), &item), PARSE_FOUND);
  EXPECT_TRUE(item.text.empty());
}

TEST(ParserTls, HostileLengthsAreInvalid) {
  struct hostile {
    const char *name;
    std::string bytes;
  };
  const std::string good = tls_hello("www.example.com");
  hello_spec s;
  s.extensions = sni_extension("h");
  std::vector<hostile> cases;
  auto spoil = [&](const char *name, auto edit) {
    hello_spec t = s;
    edit(t);
    cases.push_back({name, hello_record(t)});
  };
  spoil("hello_longer_than_extensions_say", [](hello_spec &t) { t.hello_extra = -1; });
  spoil("session_id_of_33", [](hello_spec &t) { t.session_id = std::string(33, 'x'); });
  spoil("odd_suites", [](hello_spec &t) { t.suites = std::string(3, 'x'); });
  spoil("no_suites", [](hello_spec &t) { t.suites.clear(); });
  spoil("server_hello", [](hello_spec &t) { t.handshake_type = 2; });
  spoil("extension_past_the_list", [](hello_spec &t) { t.extensions = be16(0) + be16(200) + "abc"; });
  spoil("three_bytes_of_extension", [](hello_spec &t) { t.extensions = "abc"; });
  spoil("name_list_past_extension", [](hello_spec &t) { t.extensions = extension(0, be16(50) + "ab"); });
  spoil("name_past_list", [](hello_spec &t) {
    t.extensions = extension(0, be16(4) + std::string(1, '\0') + be16(30) + "a");
  });
  spoil("empty_server_name_data", [](hello_spec &t) { t.extensions = extension(0, ""); });
  cases.push_back({"record_over_16k", std::string("\x16\x03\x01\x40\x01", 5)});
  cases.push_back({"record_of_3", std::string("\x16\x03\x01\x00\x03\x01\x00\x00", 8)});
  cases.push_back({"alert_record", std::string("\x15\x03\x01\x00\x02\x02\x28", 7)});
  cases.push_back({"version_2", std::string("\x16\x02\x01\x00\x30", 5)});
  cases.push_back({"not_a_hello_yet_cut", std::string("\x16\x03\x01\x01\x00\x02", 6)});
  cases.push_back({"hello_of_zero", std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9)});
  for (const hostile &c : cases) {
    app_state st;
    app_item item;
    EXPECT_EQ(parse_tls(&st, u8(c.bytes), c.bytes.size(), &item), PARSE_INVALID) << c.name;
  }
  // A record that claims more than has come only waits (up to the limit).
  app_state st;
  app_item item;
  EXPECT_EQ(parse_tls(&st, u8(good), good.size() - 1, &item), PARSE_MORE);
  hello_spec longer = s;
  longer.record_extra = 3;
  const std::string claims_more = hello_record(longer);
  EXPECT_EQ(parse_tls(&st, u8(claims_more), claims_more.size(), &item), PARSE_MORE);
}

// ---------------------------------------------------------------- FTP

class ParserFtp : public testing::TestWithParam<stream_case> {};
TEST_P(ParserFtp, ReportsTransfers) { check_stream(parse_ftp, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Parser, ParserFtp,
    testing::Values(
        stream_case{"session",
                    "USER anonymous\r\nPASS guest\r\nTYPE I\r\nPASV\r\nRETR pub/file.txt\r\n"
                    "STOR upload.bin\r\nQUIT\r\n",
                    {"F pub/file.txt", "T upload.bin"}, PARSE_MORE},
        stream_case{"names_with_spaces", "RETR my notes.txt\r\nSTOR a  b \r\n", {"F my notes.txt", "T a  b "},
                    PARSE_MORE},
        stream_case{"lower_case", "retr a\r\nStor b\n", {"F a", "T b"}, PARSE_MORE},
        stream_case{"append_and_unique", "APPE log.txt\r\nSTOU new.txt\r\nSTOU\r\n", {"T log.txt", "T new.txt"},
                    PARSE_MORE},
        stream_case{"no_name", "RETR\r\nRETR \r\nSTOR\r\n", {}, PARSE_MORE},
        stream_case{"similar_commands", "RETRX a\r\nRET a\r\nXRETR a\r\n", {}, PARSE_MORE},
        stream_case{"telnet_interrupt_before_abort", "\xff\xf4\xff\xf2" "ABOR\r\nRETR after\r\n", {"F after"},
                    PARSE_MORE},
        stream_case{"line_not_ended", "RETR a\r\nRETR b", {"F a"}, PARSE_MORE}),
    case_name);

// After AUTH TLS the client's next bytes tell what the server answered: a
// TLS handshake record (accepted) or more commands in clear (refused).
class ParserFtpAuth : public testing::TestWithParam<stream_case> {};
TEST_P(ParserFtpAuth, SecuredOnlyWhenTlsFollows) { check_stream(parse_ftp, GetParam()); }

const std::string CLIENT_HELLO_START = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s;

INSTANTIATE_TEST_SUITE_P(
    Parser, ParserFtpAuth,
    testing::Values(
        stream_case{"accepted", "USER anonymous\r\nAUTH TLS\r\n" + CLIENT_HELLO_START, {}, PARSE_SECURED},
        stream_case{"accepted_after_a_transfer", "RETR a\r\nAUTH TLS\r\n" + CLIENT_HELLO_START, {"F a"},
                    PARSE_SECURED},
        stream_case{"ssl_in_any_case", "auth ssl \r\n" + CLIENT_HELLO_START, {}, PARSE_SECURED},
        stream_case{"older_mechanism_names", "AUTH TLS-C\r\n" + CLIENT_HELLO_START, {}, PARSE_SECURED},
        // lftp goes on in clear when the server refuses.
        stream_case{"refused", "AUTH TLS\r\nUSER anonymous\r\nPASS guest\r\nRETR pub/readme.txt\r\n",
                    {"F pub/readme.txt"}, PARSE_MORE},
        stream_case{"refused_then_accepted",
                    "AUTH TLS\r\nSTOR a.txt\r\nAUTH TLS\r\n" + CLIENT_HELLO_START, {"T a.txt"}, PARSE_SECURED},
        stream_case{"handshake_only_right_after_auth",
                    "AUTH TLS\r\nPWD\r\n" + CLIENT_HELLO_START + "\r\nRETR b\r\n", {"F b"}, PARSE_MORE},
        stream_case{"not_a_tls_version", "AUTH TLS\r\n\x16\x04 x\r\nRETR c\r\n"s, {"F c"}, PARSE_MORE},
        stream_case{"other_mechanism", "AUTH GSSAPI\r\n" + CLIENT_HELLO_START + "\r\nRETR d\r\n", {"F d"},
                    PARSE_MORE},
        stream_case{"tls_without_auth", CLIENT_HELLO_START + "\r\nRETR e\r\n", {"F e"}, PARSE_MORE}),
    case_name);

TEST(ParserFtpItems, EveryPrefixWantsMore) {
  expect_whole_item(parse_ftp, "RETR pub/file.txt\r\n", PARSE_FOUND);
  expect_whole_item(parse_ftp, "USER anonymous\r\n", PARSE_SKIP);
  const std::string endless = "RETR " + std::string(100000, 'a');
  app_state st;
  app_item item;
  EXPECT_EQ(parse_ftp(&st, u8(endless), endless.size(), &item), PARSE_MORE);
}

// ---------------------------------------------------------------- GOPHER

class ParserGopher : public testing::TestWithParam<stream_case> {};
TEST_P(ParserGopher, ReportsTheSelector) { check_stream(parse_gopher, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Parser, ParserGopher,
    testing::Values(stream_case{"selector", "/docs/about.txt\r\n", {"G /docs/about.txt"}, PARSE_MORE},
                    stream_case{"empty_selector", "\r\n", {"G "}, PARSE_MORE},
                    stream_case{"lf_only", "/docs\n", {"G /docs"}, PARSE_MORE},
                    stream_case{"search_words", "/search\tkaptr driver\r\n", {"G /search"}, PARSE_MORE},
                    stream_case{"gopher_plus", "/x\t+\r\n", {"G /x"}, PARSE_MORE},
                    stream_case{"nothing_after", "/a\r\n/b\r\n", {"G /a"}, PARSE_INVALID},
                    stream_case{"not_ended", "/docs", {}, PARSE_MORE}),
    case_name);

TEST(ParserGopherItems, EveryPrefixWantsMore) {
  expect_whole_item(parse_gopher, "/docs/about\r\n", PARSE_FOUND);
  expect_whole_item(parse_gopher, "\r\n", PARSE_FOUND);
}

// ---------------------------------------------------------------- NNTP

class ParserNntp : public testing::TestWithParam<stream_case> {};
TEST_P(ParserNntp, ReportsGroupsReadsAndPosts) { check_stream(parse_nntp, GetParam()); }

const std::string ARTICLE =
    "From: Anne <anne@example.test>\r\nNewsgroups: local.test\r\nSubject: hi\r\n\r\n"
    "A reply.\r\nGROUP fake.group\r\nARTICLE 99\r\n..\r\n.. not the end\r\n. \r\n.\r\n";

INSTANTIATE_TEST_SUITE_P(
    Parser, ParserNntp,
    testing::Values(
        stream_case{"session",
                    "CAPABILITIES\r\nMODE READER\r\nGROUP local.test\r\nARTICLE 1\r\nBODY 1\r\nSTAT 1\r\n"
                    "HEAD <11gb7al$vmi$1@news.example.test>\r\nARTICLE\r\nQUIT\r\n",
                    {"g local.test", "a 1", "a 1", "a <11gb7al$vmi$1@news.example.test>", "a "}, PARSE_MORE},
        stream_case{"post_article_is_passed_over", "POST\r\n" + ARTICLE + "GROUP real.group\r\n",
                    {"p ", "g real.group"}, PARSE_MORE},
        stream_case{"lf_only_article", "POST\nSubject: x\n\nGROUP no\n.\nGROUP yes\n", {"p ", "g yes"},
                    PARSE_MORE},
        stream_case{"two_posts", "POST\r\nGROUP a\r\n.\r\nPOST\r\nGROUP b\r\n.\r\nhead 5\r\n",
                    {"p ", "p ", "a 5"}, PARSE_MORE},
        stream_case{"article_not_ended", "POST\r\nSubject: x\r\n\r\nGROUP in.article\r\n", {"p "}, PARSE_MORE},
        stream_case{"takethis_article_is_not_reported",
                    "TAKETHIS <a@b>\r\nPath: x\r\n\r\nGROUP hidden\r\n.\r\nGROUP shown\r\n", {"g shown"},
                    PARSE_MORE},
        stream_case{"group_without_name", "GROUP\r\nGROUP \r\n", {}, PARSE_MORE},
        stream_case{"lower_case", "group alt.test\r\nbody\r\n", {"g alt.test", "a "}, PARSE_MORE},
        stream_case{"starttls", "STARTTLS\r\nGROUP hidden\r\n", {}, PARSE_INVALID}),
    case_name);

TEST(ParserNntpItems, EveryPrefixWantsMore) {
  expect_whole_item(parse_nntp, "GROUP comp.lang.c\r\n", PARSE_FOUND);
  expect_whole_item(parse_nntp, "ARTICLE 12\r\n", PARSE_FOUND);
  expect_whole_item(parse_nntp, "POST\r\n", PARSE_FOUND);
  expect_whole_item(parse_nntp, "LIST\r\n", PARSE_SKIP);
  app_state in_article;
  in_article.phase = 1;
  // Inside an article a line is taken only whole.
  expect_whole_item(parse_nntp, "GROUP x\r\n", PARSE_SKIP, in_article);
}

TEST(ParserNntpItems, TheArticleEndsOnlyAtALoneDot) {
  app_state st;
  app_item item;
  const std::string post = "POST\r\n";
  ASSERT_EQ(parse_nntp(&st, u8(post), post.size(), &item), PARSE_FOUND);
  EXPECT_EQ(item.type, 'p');
  EXPECT_NE(st.phase, 0);
  const std::string lines = "..\r\n.x\r\n .\r\n";
  ASSERT_EQ(parse_nntp(&st, u8(lines), lines.size(), &item), PARSE_SKIP);
  EXPECT_EQ(item.consumed, lines.size());
  EXPECT_NE(st.phase, 0);
  const std::string end = ".\r\nGROUP g\r\n";
  ASSERT_EQ(parse_nntp(&st, u8(end), end.size(), &item), PARSE_SKIP);
  EXPECT_EQ(item.consumed, 3u);
  EXPECT_EQ(st.phase, 0);
}

// ---------------------------------------------------------------- SOCKS

std::string socks4(const std::string &ip, uint16_t port, const std::string &user,
                   std::optional<std::string> host = std::nullopt) {
  std::string r = std::string("\x04\x01", 2) + be16(port) + ip + user + std::string(1, '\0');
  if (host) r += *host + std::string(1, '\0');
  return r;
}
const std::string DEST = std::string("\xcb\x00\x71\x09", 4);
const std::string DEST_4A = std::string("\x00\x00\x00\x01", 4);

TEST(ParserSocks, ReportsTheRequestAsSent) {
  struct socks_case {
    const char *name;
    std::string request;
  };
  for (const socks_case &c :
       {socks_case{"socks4", socks4(DEST, 8080, "fred")},
        socks_case{"socks4_no_user", socks4(DEST, 80, "")},
        socks_case{"socks4a", socks4(DEST_4A, 80, "bob", "www.example.test")},
        socks_case{"socks4a_no_user", socks4(DEST_4A, 443, "", "secure.example.test")},
        socks_case{"socks4a_other_x", socks4(std::string("\0\0\0\xff", 4), 443, "u", "h")},
        socks_case{"exactly_one_record", socks4(DEST, 80, std::string(182 - 9, 'u'))}}) {
    SCOPED_TRACE(c.name);
    expect_whole_item(parse_socks, c.request, PARSE_FOUND);
    // What follows is the proxied stream's, not the request's.
    const std::string stream = c.request + "GET / HTTP/1.1\r\n\r\n";
    app_state st;
    app_item item;
    ASSERT_EQ(parse_socks(&st, u8(stream), stream.size(), &item), PARSE_FOUND);
    EXPECT_EQ(item.type, '$');
    EXPECT_EQ(item.consumed, c.request.size());
    EXPECT_EQ(item.text, c.request);
    EXPECT_EQ(static_cast<const void *>(item.text.data()), static_cast<const void *>(stream.data()));
  }
}

TEST(ParserSocks, WhatIsNotAConnectRequestIsInvalid) {
  struct socks_case {
    const char *name;
    std::string bytes;
  };
  std::string bind = socks4(DEST, 80, "u");
  bind[1] = 2;
  for (const socks_case &c :
       {socks_case{"socks5", std::string("\x05\x01\x00", 3)},
        socks_case{"socks5_first_byte", std::string("\x05", 1)},
        socks_case{"bind", bind},
        socks_case{"bind_cut", bind.substr(0, 2)},
        socks_case{"http", "GET / HTTP/1.1\r\n\r\n"},
        socks_case{"ip_0_0_0_0", socks4(std::string(4, '\0'), 80, "u")},
        socks_case{"socks4a_empty_host", socks4(DEST_4A, 80, "u", "")},
        socks_case{"one_byte_too_long", socks4(DEST, 80, std::string(182 - 8, 'u'))},
        socks_case{"socks4a_host_past_the_record", socks4(DEST_4A, 80, "u", std::string(180, 'h'))},
        socks_case{"no_terminator_at_the_cap", std::string("\x04\x01\x00\x50", 4) + DEST + std::string(174, 'u')},
        socks_case{"no_terminator_far_past_it", std::string("\x04\x01\x00\x50", 4) + DEST + std::string(5000, 'u')},
        socks_case{"socks4a_host_without_terminator",
                   std::string("\x04\x01\x00\x50", 4) + DEST_4A + "u" + std::string(1, '\0') + std::string(172, 'h')}}) {
    app_state st;
    app_item item;
    EXPECT_EQ(parse_socks(&st, u8(c.bytes), c.bytes.size(), &item), PARSE_INVALID) << c.name;
  }
  // Short of the cap, a request without its terminators waits.
  const std::string waiting = std::string("\x04\x01\x00\x50", 4) + DEST + std::string(173, 'u');
  ASSERT_EQ(waiting.size(), 181u);
  app_state st;
  app_item item;
  EXPECT_EQ(parse_socks(&st, u8(waiting), waiting.size(), &item), PARSE_MORE);
  const std::string waiting_4a = std::string("\x04\x01\x00\x50", 4) + DEST_4A + "u" + std::string(1, '\0') + "host";
  EXPECT_EQ(parse_socks(&st, u8(waiting_4a), waiting_4a.size(), &item), PARSE_MORE);
}

// ---------------------------------------------------------------- RADIUS

std::string radius_attr(uint8_t type, const std::string &value) {
  return std::string(1, static_cast<char>(type)) + static_cast<char>(2 + value.size()) + value;
}
std::string radius_packet_bytes(uint8_t code, uint8_t id, const std::string &attrs, int length_delta = 0) {
  const size_t length = static_cast<size_t>(static_cast<int>(20 + attrs.size()) + length_delta);
  return std::string(1, static_cast<char>(code)) + static_cast<char>(id) + be16(length) + std::string(16, '\x5a') +
         attrs;
}
const std::string LOGIN_IP = std::string("\xc6\x33\x64\x4d", 4);

TEST(ParserRadius, ReadsTheAttributesItNeeds) {
  radius_packet p;
  const std::string request = radius_packet_bytes(
      1, 7, radius_attr(1, "alice") + radius_attr(2, std::string(16, 'p')) + radius_attr(4, "\x0a\0\0\x01"s) +
                radius_attr(8, LOGIN_IP));
  ASSERT_EQ(parse_radius(u8(request), request.size(), &p), 1);
  EXPECT_EQ(p.code, RADIUS_ACCESS_REQUEST);
  EXPECT_EQ(p.identifier, 7);
  EXPECT_EQ(p.user_name, "alice");
  EXPECT_EQ(static_cast<const void *>(p.user_name.data()), static_cast<const void *>(request.data() + 22));
  EXPECT_TRUE(p.has_framed_ip);
  EXPECT_EQ(0, std::memcmp(p.framed_ip, LOGIN_IP.data(), 4));
  EXPECT_FALSE(p.has_status_type);

  const std::string stop =
      radius_packet_bytes(4, 9, radius_attr(1, "bob") + radius_attr(40, std::string("\0\0\0\x02", 4)));
  ASSERT_EQ(parse_radius(u8(stop), stop.size(), &p), 1);
  EXPECT_EQ(p.code, RADIUS_ACCOUNTING_REQUEST);
  EXPECT_TRUE(p.has_status_type);
  EXPECT_EQ(p.status_type, RADIUS_ACCT_STOP);
  EXPECT_FALSE(p.has_framed_ip);

  const std::string accept = radius_packet_bytes(2, 7, "");
  ASSERT_EQ(parse_radius(u8(accept), accept.size(), &p), 1);
  EXPECT_EQ(p.code, RADIUS_ACCESS_ACCEPT);
  EXPECT_TRUE(p.user_name.empty());
  EXPECT_FALSE(p.has_framed_ip);

  // The first User-Name counts; bytes after Length are padding.
  const std::string padded =
      radius_packet_bytes(1, 1, radius_attr(1, "first") + radius_attr(1, "second")) + std::string("\xff\x00\x01", 3);
  ASSERT_EQ(parse_radius(u8(padded), padded.size(), &p), 1);
  EXPECT_EQ(p.user_name, "first");

  // A packet of the largest size.
  std::string attrs;
  while (attrs.size() + 255 <= 4096 - 20) attrs += radius_attr(26, std::string(253, 'v'));
  attrs += radius_attr(1, std::string(4096 - 20 - attrs.size() - 2, 'n'));
  const std::string largest = radius_packet_bytes(1, 1, attrs);
  ASSERT_EQ(largest.size(), 4096u);
  EXPECT_EQ(parse_radius(u8(largest), largest.size(), &p), 1);
}

TEST(ParserRadius, MalformedPacketsAreNotRadius) {
  struct radius_case {
    const char *name;
    std::string bytes;
  };
  const std::string name = radius_attr(1, "alice");
  // Well-formed attributes, 4077 bytes of them: one byte too many.
  std::string too_many;
  while (too_many.size() + 255 <= 4077) too_many += radius_attr(26, std::string(253, 'v'));
  too_many += radius_attr(26, std::string(4077 - too_many.size() - 2, 'v'));
  const std::string largest_plus = radius_packet_bytes(1, 1, too_many);
  for (const radius_case &c : {
           radius_case{"empty", ""},
           radius_case{"header_cut", radius_packet_bytes(1, 1, "").substr(0, 19)},
           radius_case{"length_below_20", radius_packet_bytes(1, 1, name, -static_cast<int>(name.size()) - 1)},
           radius_case{"length_past_datagram", radius_packet_bytes(1, 1, name, 4)},
           radius_case{"length_over_4096", largest_plus},
           radius_case{"code_0", radius_packet_bytes(0, 1, name)},
           radius_case{"code_6", radius_packet_bytes(6, 1, name)},
           radius_case{"attribute_length_0", radius_packet_bytes(1, 1, std::string("\x01\x00", 2))},
           radius_case{"attribute_length_1", radius_packet_bytes(1, 1, std::string("\x01\x01", 2))},
           radius_case{"attribute_cut_to_one_byte", radius_packet_bytes(1, 1, name + "\x01")},
           radius_case{"huge_attribute", radius_packet_bytes(1, 1, std::string("\x1a\xff", 2) + "abc")},
           // Inside the datagram, past the packet's own Length: narrowed.
           radius_case{"attribute_past_length",
                       radius_packet_bytes(1, 1, name, -2) },
           radius_case{"empty_user_name", radius_packet_bytes(1, 1, radius_attr(1, ""))},
           radius_case{"framed_ip_of_3", radius_packet_bytes(1, 1, radius_attr(8, "\x0a\x00\x01"s))},
           radius_case{"framed_ip_of_5", radius_packet_bytes(1, 1, radius_attr(8, "\x0a\x00\x00\x01\x02"s))},
           radius_case{"status_type_of_5", radius_packet_bytes(4, 1, radius_attr(40, "\0\0\0\x02\0"s))},
           radius_case{"status_type_of_2", radius_packet_bytes(4, 1, radius_attr(40, "\x02"))},
       }) {
    radius_packet p;
    p.code = 99;
    EXPECT_EQ(parse_radius(u8(c.bytes), c.bytes.size(), &p), 0) << c.name;
  }
  radius_packet p;
  EXPECT_EQ(parse_radius(nullptr, 0, &p), 0);
}

// ---------------------------------------------------------------- all of them

// Random bytes and spoiled real items into every parser: nothing read past
// the buffer (the sanitizer build catches a read), every result one of
// the four, and what a call takes inside what it was given.
TEST(ParserHostile, RandomInputStaysInsideTheBuffer) {
  const parser parsers[] = {parse_http, parse_tls, parse_ftp, parse_gopher, parse_nntp, parse_socks};
  const std::string seeds[] = {GET_A + "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", tls_hello("x.example"),
                               "RETR a b\r\nSTOR c\r\n", "/sel\tq\r\n", "GROUP g\r\nPOST\r\n.\r\n",
                               socks4(DEST_4A, 80, "u", "h")};
  uint64_t seed = 0x243f6a8885a308d3ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 30000; ++round) {
    const size_t which = round % 6;
    std::string in = seeds[which];
    const int spoil = static_cast<int>(next() % 5);
    for (int i = 0; i < spoil; ++i) in[next() % in.size()] = static_cast<char>(next());
    in.resize(next() % (in.size() + 1));
    const std::string exact(in);  // its own allocation of exactly its size
    const run_result r = run(parsers[which], exact);
    ASSERT_LE(r.used, exact.size());
    app_kind kind;
    const int c = classify_stream(static_cast<uint16_t>(next()), u8(exact), exact.size(), &kind);
    ASSERT_TRUE(c == PARSE_MORE || c == PARSE_FOUND);
    radius_packet p;
    parse_radius(u8(exact), exact.size(), &p);
  }
}

}  // namespace
