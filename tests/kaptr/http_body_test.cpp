// HTTP request bodies and long heads, parse_http called directly: chunked
// bodies (extensions, trailers, every way of splitting them), Content-Length
// bodies, framing that stops the connection, and heads longer than the
// engine's buffer, handed over as the engine does (a full buffer the parser
// takes nothing of comes again with st->cut set).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "apps/apps.h"

namespace {

const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

constexpr size_t ENGINE_BUFFER = 16384;  // engine.h's stream_buffer
constexpr size_t NO_LIMIT = SIZE_MAX;

struct outcome {
  std::vector<std::string> items;  // "W /index.html"
  int last = PARSE_MORE;           // PARSE_MORE when every byte was taken or waits
  bool dropped = false;            // a full buffer gave nothing even when cut
};

// Calls parse_http on buf as the engine does, until it wants more or stops;
// checks what every call hands back. The bytes taken.
size_t parse_all(app_state *st, const std::string &buf, bool cut, outcome *out) {
  size_t used = 0;
  while (used < buf.size()) {
    const app_state before = *st;
    app_item item;
    st->cut = cut;
    const int r = parse_http(st, u8(buf) + used, buf.size() - used, &item);
    st->cut = false;
    out->last = r;
    if (r == PARSE_MORE) {
      // Asked again with more bytes, it must start from the same state.
      EXPECT_EQ(st->phase, before.phase);
      EXPECT_EQ(st->sub, before.sub);
      EXPECT_EQ(st->skip, before.skip);
      return used;
    }
    if (r == PARSE_INVALID) return used;
    EXPECT_TRUE(r == PARSE_FOUND || r == PARSE_SKIP) << r;
    EXPECT_GT(item.consumed, 0u);
    EXPECT_LE(item.consumed, buf.size() - used);
    if (item.consumed == 0 || item.consumed > buf.size() - used) {
      out->last = PARSE_INVALID;
      return used;
    }
    if (r == PARSE_FOUND) {
      const char *t = item.text.data();
      EXPECT_TRUE(item.text.empty() || (t >= buf.data() && t + item.text.size() <= buf.data() + buf.size()));
      out->items.push_back(std::string(1, item.type) + " " + std::string(item.text));
    }
    used += item.consumed;
  }
  out->last = PARSE_MORE;
  return used;
}

// The stream handed over piece bytes at a time into a buffer of limit
// bytes: what the parser does not take waits there for the next piece.
outcome feed(const std::string &stream, size_t piece, size_t limit = NO_LIMIT) {
  app_state st;
  outcome out;
  std::string pending;
  size_t at = 0;
  while (at < stream.size()) {
    size_t take = stream.size() - at;
    if (take > piece) take = piece;
    if (take > limit - pending.size()) take = limit - pending.size();
    pending.append(stream, at, take);
    at += take;
    size_t used = parse_all(&st, pending, false, &out);
    if (out.last == PARSE_INVALID) return out;
    if (used == 0 && pending.size() == limit) {
      used = parse_all(&st, pending, true, &out);
      if (out.last == PARSE_INVALID) return out;
      if (used == 0) {
        out.dropped = true;
        return out;
      }
    }
    pending.erase(0, used);
  }
  return out;
}

struct body_case {
  const char *name;
  std::string stream;
  std::vector<std::string> items;
  int last;  // PARSE_MORE when the whole stream was read
};
void PrintTo(const body_case &c, std::ostream *os) { *os << c.name; }

const std::string NEXT = "GET /next HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
// Inside a body: a request that must not be reported.
const std::string HIDDEN = "GET /hidden HTTP/1.1\r\n\r\n";

std::string post(const std::string &fields) {
  return "POST /up HTTP/1.1\r\nHost: www.example.com\r\n" + fields + "\r\n";
}
const std::string CHUNKED = "Transfer-Encoding: chunked\r\n";

std::string hex(size_t n) {
  char b[20];
  std::snprintf(b, sizeof b, "%zx", n);
  return b;
}
std::string chunk(const std::string &data, const std::string &ext = "") {
  return hex(data.size()) + ext + "\r\n" + data + "\r\n";
}

// ---------------------------------------------------------------- bodies

class HttpBody : public testing::TestWithParam<body_case> {};

// The same items and the same end whether the stream comes whole or in
// pieces of any size.
TEST_P(HttpBody, PassedOverInAnyPieces) {
  const body_case &c = GetParam();
  const outcome whole = feed(c.stream, c.stream.size());
  EXPECT_EQ(whole.items, c.items);
  EXPECT_EQ(whole.last, c.last);
  for (size_t piece = 1; piece < c.stream.size(); ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const outcome r = feed(c.stream, piece);
    ASSERT_EQ(r.items, c.items);
    ASSERT_EQ(r.last, c.last);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Http, HttpBody,
    testing::Values(
        body_case{"content_length", post("Content-Length: 24\r\n") + HIDDEN + NEXT, {"W /up", "W /next"},
                  PARSE_MORE},
        body_case{"content_length_zero", post("Content-Length: 0\r\n") + NEXT, {"W /up", "W /next"},
                  PARSE_MORE},
        body_case{"chunks", post(CHUNKED) + chunk("hello") + chunk(HIDDEN) + "0\r\n\r\n" + NEXT,
                  {"W /up", "W /next"}, PARSE_MORE},
        // Data that reads like chunk lines and a body's end.
        body_case{"data_like_framing", post(CHUNKED) + chunk("0\r\n\r\n" + HIDDEN) + "0\r\n\r\n" + NEXT,
                  {"W /up", "W /next"}, PARSE_MORE},
        body_case{"sizes_in_any_case_with_leading_zeros",
                  post(CHUNKED) + "0001A\r\n" + std::string(26, 'x') + "\r\nb\r\n" + std::string(11, 'y') +
                      "\r\n000\r\n\r\n" + NEXT,
                  {"W /up", "W /next"}, PARSE_MORE},
        body_case{"extensions",
                  post(CHUNKED) + chunk("hello", ";name=value") + chunk("abc", " ; a ; b = \"q;\\\"x\" ;c=d") +
                      "0;last\r\n\r\n" + NEXT,
                  {"W /up", "W /next"}, PARSE_MORE},
        body_case{"trailer_fields",
                  post(CHUNKED + "Trailer: Expires, X-Sum\r\n") + chunk("hello") +
                      "0\r\nExpires: Wed, 21 Oct 2015 07:28:00 GMT\r\nX-Sum: 1234\r\n\r\n" + NEXT,
                  {"W /up", "W /next"}, PARSE_MORE},
        body_case{"lf_only", "POST /lf HTTP/1.1\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n" + NEXT,
                  {"W /lf", "W /next"}, PARSE_MORE},
        body_case{"codings_over_two_fields",
                  post("Transfer-Encoding: gzip\r\ntransfer-encoding: CHUNKED\r\n") + chunk("zz") + "0\r\n\r\n" +
                      NEXT,
                  {"W /up", "W /next"}, PARSE_MORE},
        body_case{"coding_parameters_and_empty_elements",
                  post("Transfer-Encoding: , gzip;q=1 ,, chunked \r\n") + chunk("zz") + "0\r\n\r\n" + NEXT,
                  {"W /up", "W /next"}, PARSE_MORE},
        // The client waits for 100 Continue before its body: nothing
        // changes for the parser, the body may come at any time after.
        body_case{"expect_continue",
                  post("Expect: 100-continue\r\nContent-Length: 24\r\n") + HIDDEN + NEXT, {"W /up", "W /next"},
                  PARSE_MORE},
        body_case{"expect_continue_chunked",
                  post("Expect: 100-continue\r\n" + CHUNKED) + chunk(HIDDEN) + "0\r\n\r\n" + NEXT,
                  {"W /up", "W /next"}, PARSE_MORE},
        body_case{"body_still_coming", post(CHUNKED) + chunk("hello") + "5\r\nhel", {"W /up"}, PARSE_MORE},

        // What stops: the request is reported, nothing after it.
        body_case{"last_coding_not_chunked", post("Transfer-Encoding: chunked, gzip\r\n") + NEXT, {"W /up"},
                  PARSE_INVALID},
        body_case{"only_gzip", post("Transfer-Encoding: gzip\r\n") + NEXT, {"W /up"}, PARSE_INVALID},
        body_case{"chunked_twice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
                                       "0\r\n\r\n" + NEXT,
                  {"W /up"}, PARSE_INVALID},
        body_case{"length_beside_chunked",
                  post("Content-Length: 9\r\n" + CHUNKED) + chunk("hello") + "0\r\n\r\n" + NEXT, {"W /up"},
                  PARSE_INVALID},
        body_case{"chunked_in_http_1_0",
                  "POST /old HTTP/1.0\r\n" + CHUNKED + "\r\n" + chunk("hello") + "0\r\n\r\n" + NEXT, {"W /old"},
                  PARSE_INVALID},
        body_case{"folded_coding", post(CHUNKED + " gzip\r\n") + NEXT, {"W /up"}, PARSE_INVALID},
        body_case{"size_not_hex", post(CHUNKED) + "5g\r\nhello\r\n0\r\n\r\n" + NEXT, {"W /up"}, PARSE_INVALID},
        body_case{"size_missing", post(CHUNKED) + ";x=y\r\nhello\r\n0\r\n\r\n" + NEXT, {"W /up"},
                  PARSE_INVALID},
        body_case{"size_of_sixteen_digits", post(CHUNKED) + "1000000000000000\r\n" + NEXT, {"W /up"},
                  PARSE_INVALID},
        body_case{"extension_without_a_name", post(CHUNKED) + "5;\r\nhello\r\n0\r\n\r\n" + NEXT, {"W /up"},
                  PARSE_INVALID},
        body_case{"extension_without_a_semicolon", post(CHUNKED) + "5 x\r\nhello\r\n0\r\n\r\n" + NEXT,
                  {"W /up"}, PARSE_INVALID},
        body_case{"quoted_extension_not_closed", post(CHUNKED) + "5;a=\"x\r\nhello\r\n0\r\n\r\n" + NEXT,
                  {"W /up"}, PARSE_INVALID},
        body_case{"data_longer_than_its_size", post(CHUNKED) + "3\r\nhello\r\n0\r\n\r\n" + NEXT, {"W /up"},
                  PARSE_INVALID},
        body_case{"no_final_crlf", post(CHUNKED) + chunk("hello") + "0\r\n" + NEXT, {"W /up"},
                  PARSE_INVALID},
        body_case{"trailer_line_not_a_field", post(CHUNKED) + "0\r\nnot a field\r\n\r\n" + NEXT, {"W /up"},
                  PARSE_INVALID}),
    [](const testing::TestParamInfo<body_case> &i) { return std::string(i.param.name); });

// Only chunk data is counted in st->skip: a gap inside it is passed over
// and the next request still read; a gap in a chunk-size line is not.
TEST(HttpBodyGap, OnlyChunkDataIsPassedOverAcrossAGap) {
  const std::string head = post(CHUNKED);
  app_state st;
  app_item item;
  ASSERT_EQ(parse_http(&st, u8(head), head.size(), &item), PARSE_FOUND);
  EXPECT_EQ(st.skip, 0u);
  EXPECT_EQ(app_gap(APP_HTTP, &st, 1), 0) << "a gap in a chunk-size line";

  const std::string size_line = "1f4;x=1\r\n";  // 500 bytes
  ASSERT_EQ(parse_http(&st, u8(size_line), size_line.size(), &item), PARSE_SKIP);
  EXPECT_EQ(item.consumed, size_line.size());
  EXPECT_EQ(st.skip, 500u);
  const std::string data(100, 'd');
  ASSERT_EQ(parse_http(&st, u8(data), data.size(), &item), PARSE_SKIP);
  EXPECT_EQ(st.skip, 400u);
  ASSERT_EQ(app_gap(APP_HTTP, &st, 400), 1);  // the rest of the data lost
  const std::string rest = "\r\n0\r\nX-Sum: 1\r\n\r\n" + NEXT;
  app_state copy = st;
  outcome out;
  parse_all(&copy, rest, false, &out);
  EXPECT_EQ(out.items, std::vector<std::string>{"W /next"});
  EXPECT_EQ(out.last, PARSE_MORE);

  // The trailer is no data either.
  const std::string last = "\r\n0\r\n";
  ASSERT_EQ(parse_all(&st, last, false, &out), last.size());
  EXPECT_EQ(st.skip, 0u);
  EXPECT_EQ(app_gap(APP_HTTP, &st, 1), 0);
}

// ---------------------------------------------------------------- long heads

// A field line of n bytes with its CR LF.
std::string filler(const std::string &name, size_t n) {
  return name + ": " + std::string(n - name.size() - 4, 'c') + "\r\n";
}

struct head_case {
  const char *name;
  std::string stream;
  std::vector<std::string> items;
  int last;
  bool dropped = false;
};
void PrintTo(const head_case &c, std::ostream *os) { *os << c.name; }

// The head `fields` of a request whose fields start at 16384 - before:
// what the request line and Host take is padded so that the field at
// `before` bytes before the buffer's end starts exactly there.
std::string head_cut_at(const std::string &start, size_t before, const std::string &rest) {
  const size_t pad = ENGINE_BUFFER - before - start.size();
  return start + filler("X-Pad", pad) + rest;
}

const std::string POST_LINE = "POST /long HTTP/1.1\r\nHost: www.example.com\r\n";
const std::string GET_LINE = "GET /long HTTP/1.1\r\nHost: www.example.com\r\n";
const std::string COOKIE = filler("Cookie", 20000);

std::vector<head_case> head_cases() {
  return {
      {"cookie_of_20_kb", GET_LINE + COOKIE + "\r\n" + NEXT, {"W /long", "W /next"}, PARSE_MORE},
      {"length_before_the_cut", POST_LINE + "Content-Length: 24\r\n" + COOKIE + "\r\n" + HIDDEN + NEXT,
       {"W /long", "W /next"}, PARSE_MORE},
      {"length_only_after_the_cut", POST_LINE + COOKIE + "Content-Length: 24\r\n\r\n" + HIDDEN + NEXT,
       {"W /long", "W /next"}, PARSE_MORE},
      {"length_after_many_short_fields",
       [] {
         std::string s = POST_LINE;
         for (int i = 0; s.size() < 20000; ++i) s += "X-Field-" + std::to_string(i) + ": v\r\n";
         return s + "Content-Length: 24\r\n\r\n" + HIDDEN + NEXT;
       }(),
       {"W /long", "W /next"}, PARSE_MORE},
      {"chunked_after_the_cut", POST_LINE + COOKIE + CHUNKED + "\r\n" + chunk(HIDDEN) + "0\r\n\r\n" + NEXT,
       {"W /long", "W /next"}, PARSE_MORE},
      {"coding_before_the_cut_chunked_after", POST_LINE + "Transfer-Encoding: gzip\r\n" + COOKIE +
                                                  CHUNKED + "\r\n" + chunk(HIDDEN) + "0\r\n\r\n" + NEXT,
       {"W /long", "W /next"}, PARSE_MORE},
      {"two_lines_longer_than_the_buffer",
       POST_LINE + COOKIE + filler("X-Other", 40000) + "Content-Length: 24\r\n\r\n" + HIDDEN + NEXT,
       {"W /long", "W /next"}, PARSE_MORE},
      // The buffer ends inside the framing field's line, or between the
      // blank line's CR and LF: both are read whole once the rest comes.
      {"cut_inside_the_length_field",
       head_cut_at(POST_LINE, 7, "Content-Length: 24\r\n" + COOKIE + "\r\n" + HIDDEN + NEXT),
       {"W /long", "W /next"}, PARSE_MORE},
      {"cut_inside_the_length_value",
       head_cut_at(POST_LINE, 17, "Content-Length: 24\r\n" + COOKIE + "\r\n" + HIDDEN + NEXT),
       {"W /long", "W /next"}, PARSE_MORE},
      {"cut_between_cr_and_lf", head_cut_at(POST_LINE, 21, "Content-Length: 24\r\n\r\n" + HIDDEN + NEXT),
       {"W /long", "W /next"}, PARSE_MORE},
      {"cut_after_the_last_field", head_cut_at(POST_LINE, 20, "Content-Length: 24\r\n\r\n" + HIDDEN + NEXT),
       {"W /long", "W /next"}, PARSE_MORE},
      {"lengths_that_disagree_across_the_cut",
       POST_LINE + "Content-Length: 24\r\n" + COOKIE + "Content-Length: 0\r\n\r\n" + HIDDEN + NEXT,
       {"W /long"}, PARSE_INVALID},
      {"coding_not_chunked_after_the_cut", POST_LINE + COOKIE + "Transfer-Encoding: gzip\r\n\r\n" + NEXT,
       {"W /long"}, PARSE_INVALID},
      {"length_and_chunked_across_the_cut",
       POST_LINE + "Content-Length: 24\r\n" + COOKIE + CHUNKED + "\r\n" + HIDDEN + NEXT, {"W /long"},
       PARSE_INVALID},
      {"connect_with_a_long_head", "CONNECT www.example.com:443 HTTP/1.1\r\n" + COOKIE + "\r\n" + NEXT,
       {"W www.example.com:443"}, PARSE_INVALID},
      // Nothing of it is readable: the engine drops it.
      {"request_line_longer_than_the_buffer",
       "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n" + NEXT, {}, PARSE_MORE, true},
      {"length_field_longer_than_the_buffer",
       POST_LINE + "Content-Length: " + std::string(20000, '0') + "\r\n\r\n" + NEXT, {"W /long"}, PARSE_MORE,
       true},
  };
}

class HttpLongHead : public testing::TestWithParam<head_case> {};

TEST_P(HttpLongHead, ReportedFromWhatFitsAndTheNextRequestSeen) {
  const head_case &c = GetParam();
  for (size_t piece : {size_t{1000}, size_t{1460}, size_t{4096}, ENGINE_BUFFER, c.stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const outcome r = feed(c.stream, piece, ENGINE_BUFFER);
    EXPECT_EQ(r.items, c.items);
    EXPECT_EQ(r.last, c.last);
    EXPECT_EQ(r.dropped, c.dropped);
  }
  // With room for the whole head, the same requests.
  if (!c.dropped) {
    const outcome r = feed(c.stream, c.stream.size());
    EXPECT_EQ(r.items, c.items);
    EXPECT_EQ(r.last, c.last);
  }
}

INSTANTIATE_TEST_SUITE_P(Http, HttpLongHead, testing::ValuesIn(head_cases()),
                         [](const testing::TestParamInfo<head_case> &i) { return std::string(i.param.name); });

// One cut call: the record from the complete lines only; then a line that
// cannot matter is taken whole, however much of it there is, and one that
// may matter waits for its end.
TEST(HttpLongHeadCalls, TheCutHeadIsTakenLineByLine) {
  const std::string stream = GET_LINE + COOKIE + "\r\n";
  const std::string full = stream.substr(0, ENGINE_BUFFER);
  app_state st;
  app_item item;
  EXPECT_EQ(parse_http(&st, u8(full), full.size(), &item), PARSE_MORE);  // not cut: waits
  st.cut = true;
  ASSERT_EQ(parse_http(&st, u8(full), full.size(), &item), PARSE_FOUND);
  EXPECT_EQ(item.type, 'W');
  EXPECT_EQ(item.text, "/long");
  EXPECT_EQ(item.consumed, GET_LINE.size());
  const std::string cookie_part = full.substr(item.consumed);
  ASSERT_EQ(parse_http(&st, u8(cookie_part), cookie_part.size(), &item), PARSE_SKIP);
  EXPECT_EQ(item.consumed, cookie_part.size());
  st.cut = false;
  EXPECT_EQ(st.skip, 0u);

  // The line's end, then a framing field that has not ended yet.
  const std::string more = "ccc\r\nContent-Len";
  ASSERT_EQ(parse_http(&st, u8(more), more.size(), &item), PARSE_SKIP);
  EXPECT_EQ(item.consumed, 5u);
  const app_state before = st;
  EXPECT_EQ(parse_http(&st, u8(more) + 5, more.size() - 5, &item), PARSE_MORE);
  EXPECT_EQ(st.sub, before.sub);
  const std::string end = "Content-Length: 3\r\n\r\nabc" + NEXT;
  outcome out;
  parse_all(&st, end, false, &out);
  EXPECT_EQ(out.items, std::vector<std::string>{"W /next"});
}

// Without its complete request line a cut item gives nothing (the engine
// drops it); a complete head in a cut call is read as any other.
TEST(HttpLongHeadCalls, ACutItemNeedsItsRequestLine) {
  const std::string line = "GET /" + std::string(100, 'a');
  app_state st;
  st.cut = true;
  app_item item;
  EXPECT_EQ(parse_http(&st, u8(line), line.size(), &item), PARSE_MORE);
  EXPECT_EQ(st.phase, 0);
  const std::string whole = "POST /w HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  ASSERT_EQ(parse_http(&st, u8(whole), whole.size(), &item), PARSE_FOUND);
  EXPECT_EQ(item.consumed, whole.size());
  EXPECT_EQ(st.skip, 3u);
}

}  // namespace
