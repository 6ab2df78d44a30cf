// GOPHER requests (RFC 1436 2): the client opens a connection, sends one
// selector line and reads the answer; the selector is reported as a 'G'
// record. An empty selector (the server's top menu) is an empty text.
//
//   selector [TAB search words [TAB +...]] CRLF
//
// The text is the selector only: a search server's words (type 7) and
// Gopher+ marks follow a TAB. Nothing after the first line is read: the
// call after it gives PARSE_INVALID.
#include <string_view>

#include "apps/apps.h"
#include "apps/lines.h"

namespace {

constexpr uint8_t PHASE_DONE = 1;

}  // namespace

int parse_gopher(app_state *st, const uint8_t *buf, size_t len, app_item *out) {
  *out = app_item{};
  if (st->phase == PHASE_DONE) return PARSE_INVALID;
  text_line line;
  if (next_line(buf, len, &line) != PARSE_FOUND) return PARSE_MORE;
  std::string_view selector = line.text;
  selector = selector.substr(0, selector.find('\t'));
  st->phase = PHASE_DONE;
  out->type = 'G';
  out->text = selector;
  out->consumed = line.length;
  return PARSE_FOUND;
}
