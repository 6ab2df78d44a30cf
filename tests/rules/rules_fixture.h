// An open store in a throw-away installation with the rule engine empty,
// the clock standing at a known second and the e-mail queue "RAZURIR"
// under the installation's own prefix. Rules and to-dos are rows of the
// store, loaded the way the service loads them.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/msgqueue.h"
#include "rules/email_request.h"
#include "rules/events.h"
#include "rules/rule_lists.h"
#include "store/store_fixture.h"

// One RULES row; the defaults make a counting rule on every object.
struct rule_row {
  int event_type = EV_WS_ACCESS;
  int freq = 0;
  int thresh = 1;
  int obj_type = OBJ_NONE;
  int obj_id = 0;
  std::string descript = "rule";
  int user_id = 0;
  int fired = 0;
  double trans = 0, sum = 0, sos = 0;
};

// Whether text holds part; the message shows the text either way.
inline ::testing::AssertionResult contains(const std::string &text, const std::string &part) {
  if (text.find(part) != std::string::npos)
    return ::testing::AssertionSuccess() << "[" << text << "] holds [" << part << "]";
  return ::testing::AssertionFailure() << "[" << text << "] lacks [" << part << "]";
}

inline std::string quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class rules_test : public store_test {
 protected:
  // 2026-03-14 14:05:09
  static constexpr int TODAY = 20260314;
  static constexpr int NOW = 140509;

  void SetUp() override {
    store_test::SetUp();
    clock_set(local_time(2026, 3, 14, 14, 5, 9));
    rules_stop();
    msg_close(EMAIL_QUEUE);
  }
  void TearDown() override {
    rules_stop();
    msg_close(EMAIL_QUEUE);
    clock_set(0);
    store_test::TearDown();
  }

  int add_rule(const rule_row &r) {
    t.sql(
        "INSERT INTO RULES (EventType, Freq, Thresh, ObjType, ObjID, Descript, UserId, Fired, "
        "Trans, Sum, SOS) VALUES (" +
        std::to_string(r.event_type) + ", " + std::to_string(r.freq) + ", " +
        std::to_string(r.thresh) + ", " + std::to_string(r.obj_type) + ", " +
        std::to_string(r.obj_id) + ", " + quoted(r.descript) + ", " + std::to_string(r.user_id) +
        ", " + std::to_string(r.fired) + ", " + std::to_string(r.trans) + ", " +
        std::to_string(r.sum) + ", " + std::to_string(r.sos) + ")");
    return static_cast<int>(t.query_int("SELECT max(RuleID) FROM RULES"));
  }
  int add_todo(int rule_id, int function_id, int obj_id) {
    t.sql("INSERT INTO ToDo (RuleID, FunctionID, ObjID) VALUES (" + std::to_string(rule_id) + ", " +
          std::to_string(function_id) + ", " + std::to_string(obj_id) + ")");
    return static_cast<int>(t.query_int("SELECT max(ToDoID) FROM ToDo"));
  }

  // The rows of a query joined by ' ', each the query's one text column;
  // empty for no rows.
  std::string rows(const std::string &select_one_text_column) {
    std::string v =
        t.query_text("SELECT group_concat(x, ' ') FROM (" + select_one_text_column + ")");
    return v == "<null>" ? "" : v;
  }

  // The RuleIds of a list, front to back.
  static std::vector<int> rule_ids(int event_type) {
    std::vector<int> ids;
    if (const ev_rule_list *list = ev_rules_of(event_type))
      for (const ev_rule &r : *list) ids.push_back(r.RuleId);
    return ids;
  }
  static const ev_rule *find_rule(int event_type, int rule_id) {
    if (const ev_rule_list *list = ev_rules_of(event_type))
      for (const ev_rule &r : *list)
        if (r.RuleId == rule_id) return &r;
    return nullptr;
  }

  // Everything the code under test printed while f ran.
  template <class F>
  static std::string printed(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }

  // Every request waiting on "RAZURIR", each checked to be exactly the
  // 20-byte layout (reserved bytes and everything after byte 20 zero).
  std::vector<email_request> requests() {
    std::vector<email_request> out;
    char buffer[MSG_BUFFER_SIZE];
    while (msg_read(EMAIL_QUEUE, buffer)) {
      const auto *b = reinterpret_cast<const uint8_t *>(buffer);
      EXPECT_EQ(b[1] | b[2] | b[3], 0) << "reserved bytes";
      for (size_t i = EMAIL_REQUEST_SIZE; i < MSG_BUFFER_SIZE; ++i)
        if (b[i]) {
          ADD_FAILURE() << "request longer than " << EMAIL_REQUEST_SIZE << " bytes";
          break;
        }
      email_request r{};
      EXPECT_TRUE(decode_email_request(buffer, EMAIL_REQUEST_SIZE, &r));
      out.push_back(r);
    }
    return out;
  }
};

inline std::ostream &operator<<(std::ostream &os, const email_request &r) {
  return os << "{object " << r.object_id << ", todo object " << r.todo_object_id << ", event "
            << r.event_id << ", action " << r.action_id << "}";
}
