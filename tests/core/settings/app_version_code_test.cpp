/*
 * Tests appVersionCodeFrom, which turns a dotted version and a build number into eight hexadecimal
 * characters, one byte for each part. Bad input gives invalidVersion, and the code built into the
 * program must also be valid.
 */
#include "core/settings/app_version_code.hpp"

#include <gtest/gtest.h>

#include "core/settings/common.hpp"
#include "core/settings/settings_error.hpp"

namespace velun {
namespace {

// The version and build given, and the expected code, where a null pointer means invalidVersion.
struct VersionCase {
  const char* version;
  const char* build;
  const char* code;  // nullptr: an error
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.version << '+' << c.build; }

class AppVersionCodeTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(AppVersionCodeTest, FourBytesAsHex) {
  const Result<std::string> code = appVersionCodeFrom(GetParam().version, GetParam().build);
  if (GetParam().code == nullptr) {
    EXPECT_EQ(code.error(), SettingsErrc::invalidVersion);
  } else {
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, GetParam().code);
  }
}

// For 1.2.3 with build 45, each part becomes one uppercase byte: 01 02 03 2D. Fewer than three
// version parts, a part above 255, a non-number, an empty part, an empty build or a negative part
// each give an error.
INSTANTIATE_TEST_SUITE_P(Cases, AppVersionCodeTest,
                         ::testing::Values(VersionCase{"1.2.3", "45", "0102032D"},
                                           VersionCase{"0.1.0", "1", "00010001"},
                                           VersionCase{"255.0.0", "255", "FF0000FF"},
                                           VersionCase{"1.2.3.4", "5", "01020304"},  // only four parts count
                                           VersionCase{"1.2", "3", nullptr}, VersionCase{"1.2.3", "256", nullptr},
                                           VersionCase{"1.2.x", "4", nullptr}, VersionCase{"1..3", "4", nullptr},
                                           VersionCase{"1.2.3", "", nullptr}, VersionCase{"-1.2.3", "4", nullptr}));

// The version code compiled in from the project must read as a valid eight-character code.
TEST(AppVersionCodeTest, CompiledInFromTheProject) {
  const Result<std::string> code = Common::appVersionCode();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->size(), 8u);
}

}  // namespace
}  // namespace velun
