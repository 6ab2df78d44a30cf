// Opening the store, the local mask row and the capability query. The
// mask and capability cases run on either store.
#include <string>

#include "store/store_fixture.h"

namespace {

using loads_test = store_test;

// Opening a file by its folder and name: an SQLite store only.
TEST_F(loads_test, missing_or_overlong_database_path_fails_with_its_path) {
  close_database();
  ASSERT_TRUE(init_db_engine());
  EXPECT_EQ(open_database(t.install_dir.c_str(), "Missing.mdb"), 0);
  EXPECT_EQ(kw_db, nullptr);
  EXPECT_NE(log().find("Error : Unable to find or open [" + t.install_dir + "Missing.mdb]"),
            std::string::npos);

  // A path cut to 199 characters would name some other file.
  std::string dir = t.install_dir + std::string(200 - t.install_dir.size(), 'd') + "/";
  EXPECT_EQ(open_database(dir.c_str(), "KWData.mdb"), 0);
  EXPECT_EQ(kw_db, nullptr);

  EXPECT_EQ(open_database(t.install_dir.c_str(), "KWData.mdb"), 1);
  EXPECT_NE(kw_db, nullptr);
}

using local_mask_test = on_each_store<store_test>;
INSTANTIATE_TEST_SUITE_P(Stores, local_mask_test, EACH_STORE, store_kind_name);

// Without a usable adapter address there is no mask text; no row is made
// for it.
TEST_P(local_mask_test, an_empty_local_mask_adds_no_row) {
  write_mask_db("");
  write_mask_db(nullptr);
  EXPECT_EQ(q("SELECT COUNT(*) FROM IPLicMask"), 0);
  write_mask_db("198.051.100.XXX");
  write_mask_db("198.051.100.XXX");
  EXPECT_EQ(q("SELECT COUNT(*) FROM IPLicMask"), 1);
}

class capability_test : public on_each_store<store_test> {
 protected:
  void SetUp() override {
    on_each_store::SetUp();
    if (HasFatalFailure()) return;
    sql("INSERT INTO Users (Name, Password, CapabilityCode) VALUES"
        " ('admin', 'S3cret''--', 7), ('guest', 'guest', 1)");
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, capability_test, EACH_STORE, store_kind_name);

TEST_P(capability_test, returns_the_code_of_the_exact_text) {
  struct query {
    const char *text;
    int expected;
  };
  const query queries[] = {
      {"S3cret'--", 7}, {"guest", 1}, {"s3cret'--", -2}, {"S3cret", -2},
      {"", -2},         {"' OR '1'='1", -2}, {"guest ", -2},
  };
  for (const query &q : queries) EXPECT_EQ(read_user_capability(q.text), q.expected) << q.text;
}

TEST_P(capability_test, never_shows_the_presented_text) {
  verbose = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_user_capability("S3cret'--"), 7);
  db_fail_next(1);
  EXPECT_EQ(read_user_capability("S3cret'--"), -2);
  std::string printed = testing::internal::GetCapturedStdout();
  verbose = 0;
  EXPECT_NE(printed.find("READ_USER_CAP QUERY OK"), std::string::npos);
  EXPECT_EQ(printed.find("S3cret"), std::string::npos) << printed;
  std::string l = log();
  EXPECT_NE(l.find("Failed@read_user_capability"), std::string::npos);
  EXPECT_EQ(l.find("S3cret"), std::string::npos) << l;
}

}  // namespace
