// Settings from the Parameter table, the BLOCKLIST, and writing one value,
// on either store.
#include <string>

#include "store/store_fixture.h"

namespace {

class params_test : public on_each_store<store_test> {
 protected:
  // Every setting starts from a value no row sets, so a test sees exactly
  // which one a row changed.
  static constexpr int UNSET = 777;
  void set_all_unset() {
    OLDEST_ACCESSDATA = OLDEST_HOURDATA = DEFAULT_WGROUP = DEFAULT_SGROUP = UNSET;
    WORKMODE = FORCED_LOGOUT = UNSET;
  }
  void parameter(const std::string &key, const std::string &value) {
    sql("INSERT INTO Parameter (Parameter, Value) VALUES ('" + key + "', '" + value + "')");
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, params_test, EACH_STORE, store_kind_name);

TEST_P(params_test, empty_table_keeps_initial_values) {
  ASSERT_EQ(load_parameters_db(), 1);
  EXPECT_EQ(OLDEST_ACCESSDATA, 14);
  EXPECT_EQ(OLDEST_HOURDATA, 1);
  EXPECT_EQ(DEFAULT_WGROUP, 1);
  EXPECT_EQ(DEFAULT_SGROUP, 5);
  EXPECT_EQ(WORKMODE, 1);  // no WORKMODE row: local workstations only
  EXPECT_EQ(FORCED_LOGOUT, 20);
  EXPECT_STREQ(AUTOBLOCK, "");
  EXPECT_STREQ(BLOCKLIST, "");
}

struct one_row_case {
  const char *key;
  const char *value;
  int *setting;  // null: no setting may change
  int expected;
};

// Which setting a single row changes, and to what. UNSET means "kept".
const one_row_case ONE_ROW_CASES[] = {
    {"WORKMODE", "OUT", &WORKMODE, 1},
    {"WORKMODE", "out", &WORKMODE, 2},
    {"WORKMODE", "OUT ", &WORKMODE, 2},
    {"WORKMODE", "", &WORKMODE, 2},
    {"OLDEST_ACCESSDATA", "30days", &OLDEST_ACCESSDATA, 30},
    {"OLDEST_ACCESSDATA", "  -3", &OLDEST_ACCESSDATA, -3},
    {"OLDEST_ACCESSDATA", "days30", &OLDEST_ACCESSDATA, 777},
    {"OLDEST_ACCESSDATA", "", &OLDEST_ACCESSDATA, 777},
    {"OLDEST_ACCESSDATA", "99999999999", &OLDEST_ACCESSDATA, 777},
    {"OLDEST_HOURDATA", "2", &OLDEST_HOURDATA, 2},
    {"DEFAULT_WGROUP", "3", &DEFAULT_WGROUP, 3},
    {"DEFAULT_SGROUP", "6", &DEFAULT_SGROUP, 6},
    {"FORCED_LOGOUT", "45", &FORCED_LOGOUT, 45},
    {"oldest_accessdata", "30", nullptr, 0},
    {"Workmode", "OUT", nullptr, 0},
    {"FORCED_LOGOUT ", "45", nullptr, 0},
    {"SOMETHING_ELSE", "5", nullptr, 0},
};

TEST_P(params_test, one_row_changes_only_its_setting) {
  int *all[] = {&OLDEST_ACCESSDATA, &OLDEST_HOURDATA, &DEFAULT_WGROUP,
                &DEFAULT_SGROUP,    &WORKMODE,        &FORCED_LOGOUT};
  for (const one_row_case &c : ONE_ROW_CASES) {
    SCOPED_TRACE(std::string(c.key) + " = [" + c.value + "]");
    sql("DELETE FROM Parameter");
    parameter(c.key, c.value);
    set_all_unset();
    ASSERT_EQ(load_parameters_db(), 1);
    for (int *s : all) EXPECT_EQ(*s, s == c.setting ? c.expected : UNSET);
  }
}

TEST_P(params_test, value_that_is_no_number_is_logged) {
  parameter("FORCED_LOGOUT", "soon");
  ASSERT_EQ(load_parameters_db(), 1);
  EXPECT_EQ(FORCED_LOGOUT, 20);
  EXPECT_NE(log().find("FORCED_LOGOUT"), std::string::npos);
  EXPECT_NE(log().find("[soon]"), std::string::npos);
}

TEST_P(params_test, autoblock_reads_its_group_from_two_characters) {
  sql("INSERT INTO KeyWords VALUES ('A', 'casino'), ('AB', 'poker'), ('AB', 'dice'),"
      " ('ABC', 'roulette')");
  parameter("AUTOBLOCK", "A");
  ASSERT_EQ(load_parameters_db(), 1);
  EXPECT_STREQ(AUTOBLOCK, "A");
  EXPECT_STREQ(BLOCKLIST, "");

  sql("UPDATE Parameter SET Value = 'AB' WHERE Parameter = 'AUTOBLOCK'");
  ASSERT_EQ(load_parameters_db(), 1);
  EXPECT_STREQ(AUTOBLOCK, "AB");
  EXPECT_STREQ(BLOCKLIST, "poker\ndice\n");

  // The list is rebuilt, not appended to, at every load.
  ASSERT_EQ(load_parameters_db(), 1);
  EXPECT_STREQ(BLOCKLIST, "poker\ndice\n");
}

TEST_P(params_test, failed_reload_turns_autoblocking_off_and_keeps_the_rest) {
  sql("INSERT INTO KeyWords VALUES ('adult', 'casino')");
  parameter("AUTOBLOCK", "adult");
  parameter("OLDEST_ACCESSDATA", "30");
  parameter("WORKMODE", "ALL");
  parameter("FORCED_LOGOUT", "45");
  ASSERT_EQ(load_parameters_db(), 1);
  ASSERT_STREQ(BLOCKLIST, "casino\n");

  db_fail_next(1);
  EXPECT_EQ(load_parameters_db(), 0);
  EXPECT_STREQ(AUTOBLOCK, "");
  EXPECT_STREQ(BLOCKLIST, "");
  EXPECT_EQ(OLDEST_ACCESSDATA, 30);
  EXPECT_EQ(WORKMODE, 2);
  EXPECT_EQ(FORCED_LOGOUT, 45);
  EXPECT_NE(log().find("Select failed @load_parameters_db"), std::string::npos);
}

TEST_P(params_test, reload_keeps_a_setting_whose_row_went_away) {
  parameter("FORCED_LOGOUT", "45");
  ASSERT_EQ(load_parameters_db(), 1);
  sql("DELETE FROM Parameter");
  ASSERT_EQ(load_parameters_db(), 1);
  EXPECT_EQ(FORCED_LOGOUT, 45);
}

TEST_P(params_test, group_names_and_words_are_matched_verbatim) {
  const std::string group = "x'' OR ''1''=''1";  // x' OR '1'='1 once unquoted
  sql("INSERT INTO KeyWords VALUES ('" + group + "', 'it''s'),"
      " ('" + group + "', '''; DROP TABLE KeyWords; --'), ('other', 'never'), ('%', 'percent')");
  parameter("AUTOBLOCK", group);
  ASSERT_EQ(load_parameters_db(), 1);
  EXPECT_STREQ(AUTOBLOCK, "x' OR '1'='1");
  EXPECT_STREQ(BLOCKLIST, "it's\n'; DROP TABLE KeyWords; --\n");
  EXPECT_EQ(q("SELECT COUNT(*) FROM KeyWords"), 4);

  char out[100] = "";
  ASSERT_EQ(read_dictionary_list_db("_", out, sizeof out), 1);  // no pattern matching
  EXPECT_STREQ(out, "");
}

TEST_P(params_test, blocklist_that_does_not_fit_keeps_whole_words) {
  std::string rows;
  for (int i = 0; i < 150; i++) {
    char word[16];
    std::snprintf(word, sizeof word, "word%05d", i);  // 9 characters and '\n'
    rows += std::string(rows.empty() ? "" : ",") + "('big', '" + word + "')";
  }
  sql("INSERT INTO KeyWords VALUES " + rows);
  parameter("AUTOBLOCK", "big");
  ASSERT_EQ(load_parameters_db(), 1);
  std::string list = BLOCKLIST;
  EXPECT_EQ(list.size(), 990u);  // 99 words of 10 bytes; the 100th would pass 999
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back(), '\n');
  EXPECT_EQ(list.substr(list.size() - 10), "word00098\n");
  EXPECT_NE(log().find("Dictionary list cut at 990 bytes @read_dictionary_list_db"),
            std::string::npos);
}

TEST_P(params_test, dictionary_list_appends_up_to_the_last_byte) {
  sql("INSERT INTO KeyWords VALUES ('g', 'alpha'), ('g', 'beta'), ('g', 'gamma')");
  char out[16] = "pre\n";
  // "pre\nalpha\nbeta\n" is 15 characters: with its terminator exactly 16.
  EXPECT_EQ(read_dictionary_list_db("g", out, sizeof out), 1);
  EXPECT_STREQ(out, "pre\nalpha\nbeta\n");
  EXPECT_NE(log().find("Dictionary list cut at 15 bytes"), std::string::npos);
}

TEST_P(params_test, dictionaries_lists_each_group_once_after_the_callers_text) {
  sql("INSERT INTO KeyWords VALUES ('games', 'a'), ('adult', 'b'), ('games', 'c')");
  char out[64] = "head\n";
  ASSERT_EQ(read_dictionaries_db(out, sizeof out), 1);
  EXPECT_STREQ(out, "head\nadult\ngames\n");

  db_fail_next(1);
  char untouched[16] = "keep";
  EXPECT_EQ(read_dictionaries_db(untouched, sizeof untouched), 0);
  EXPECT_STREQ(untouched, "keep");
}

TEST_P(params_test, write_parameter_updates_only_an_existing_row) {
  parameter("VERSION", "old");
  EXPECT_NE(write_parameter_db("VERSION", "monitor 4.0 'quoted'"), 0);
  EXPECT_EQ(qt("SELECT Value FROM Parameter WHERE Parameter = 'VERSION'"),
            "monitor 4.0 'quoted'");

  EXPECT_NE(write_parameter_db("VERSIONINT", "4.5-1.2"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM Parameter"), 1);
  EXPECT_EQ(qt("SELECT Value FROM Parameter WHERE Parameter = 'VERSION'"),
            "monitor 4.0 'quoted'");
}

}  // namespace

namespace {

// The console's dictionary replies are built from these lists: a row with
// an empty or null word is an empty line in its place, so the lines match
// the rows. Only the BLOCKLIST leaves such rows out, as an empty word would
// match every site.
TEST_P(params_test, dictionaries_keep_empty_rows_and_only_the_blocklist_skips_them) {
  sql("INSERT INTO KeyWords (KeyWordGroup, KeyWord) VALUES ('adult', 'casino'),"
      " ('adult', ''), ('adult', NULL), ('adult', 'poker'), ('', 'orphan'), (NULL, 'lost')");
  char words[100] = "";
  ASSERT_EQ(read_dictionary_list_db("adult", words, sizeof words), 1);
  EXPECT_STREQ(words, "casino\n\n\npoker\n");

  char groups[100] = "";
  ASSERT_EQ(read_dictionaries_db(groups, sizeof groups), 1);
  EXPECT_STREQ(groups, "\n\nadult\n");  // NULL and '' groups first, as GROUP BY sorts

  parameter("AUTOBLOCK", "adult");
  ASSERT_EQ(load_parameters_db(), 1);
  EXPECT_STREQ(BLOCKLIST, "casino\npoker\n");
}

}  // namespace
