// The diagnostic hex dump: its exact 72-character lines, printed in debug
// mode and logged otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture/events.h"
#include "base/dump.h"
#include "capture/capture_fixture.h"

namespace {

const std::vector<uint8_t> sample = {0x41, 0x00, 0x20, 0x21, 0x7e, 0x7f, 0xff, 'H',
                                     'e',  'l',  'l',  'o',  '"',  0x0a, 'a',  'b',
                                     'z'};

std::string blanks(size_t n) { return std::string(n, ' '); }

const std::string line_1_byte = "   0: 41 " + blanks(45) + "\"A" + blanks(15) + "\"";
const std::string line_16_bytes =
    "   0: 41 00 20 21 7e 7f ff 48 65 6c 6c 6f 22 0a 61 62 \"A..!~..Hello\".ab\"";
const std::string second_line_1_byte = "  16: 7a " + blanks(45) + "\"z" + blanks(15) + "\"";

std::vector<std::string> dump_lines(const std::vector<uint8_t> &bytes, int count) {
  std::vector<std::string> lines;
  for (int offset = 0; offset < count; offset += 16) {
    char out[73];
    format_dump_line(out, bytes.data(), count, offset);
    lines.emplace_back(out);
  }
  return lines;
}

TEST(DumpLine, ExactLines) {
  ASSERT_EQ(line_1_byte.size(), 72u);
  ASSERT_EQ(line_16_bytes.size(), 72u);
  ASSERT_EQ(second_line_1_byte.size(), 72u);

  EXPECT_EQ(dump_lines(sample, 1), std::vector<std::string>{line_1_byte});
  EXPECT_EQ(dump_lines(sample, 16), std::vector<std::string>{line_16_bytes});
  EXPECT_EQ(dump_lines(sample, 17),
            (std::vector<std::string>{line_16_bytes, second_line_1_byte}));

  std::vector<uint8_t> two_blocks(32);
  for (int i = 0; i < 32; ++i) two_blocks[i] = static_cast<uint8_t>('0' + i);
  EXPECT_EQ(dump_lines(two_blocks, 32),
            (std::vector<std::string>{
                "   0: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f \"0123456789:;<=>?\"",
                "  16: 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f \"@ABCDEFGHIJKLMNO\""}));
}

class DumpBytes : public device_pair_test {};

TEST_F(DumpBytes, PrintedInDebugMode) {
  verbose = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(dump_bytes(sample.data(), 17), 1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            line_16_bytes + "\n\r" + second_line_1_byte + "\n\r");
  EXPECT_EQ(err_text(), "");
}

TEST_F(DumpBytes, LoggedOtherwise) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(dump_bytes(sample.data(), 17), 1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::string log = err_text();
  EXPECT_EQ(count_of(log, line_16_bytes + "\n"), 1u);
  EXPECT_EQ(count_of(log, second_line_1_byte + "\n"), 1u);
}

TEST_F(DumpBytes, NothingForNoBytes) {
  EXPECT_EQ(dump_bytes(sample.data(), 0), 0);
  EXPECT_EQ(dump_bytes(sample.data(), -5), 0);
  EXPECT_EQ(err_text(), "");
}

}  // namespace
