// Group names resolved from the local group file.
#include "core/base/group_lookup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"

namespace velun {
namespace {

// The file holds a name that extends "velun", a line that is not a group, a member list and a
// 2000-character line. Matches must be exact, so "vel" finds nothing.
TEST(GroupLookupTest, FindsTheGroupByItsExactNameInTheFile) {
  testing::TempDir dir;
  const std::string path = dir.file("group");
  std::ofstream(path) << "root:x:0:\n"
                         "velunx:x:998:\n"
                         "not a group line\n"
                         "velun:x:997:alice,bob\n"
                         "sudo:x:27:" << std::string(2000, 'm') << "\n";
  struct Case {
    const char* name;
    std::optional<gid_t> id;
  };
  for (const Case& c : {Case{"velun", 997}, Case{"velunx", 998}, Case{"root", 0}, Case{"vel", std::nullopt},
                        Case{"sudo", 27}, Case{"missing", std::nullopt}}) {
    // The group id is the third field of the line whose first field equals the name.
    EXPECT_EQ(groupIdInFile(path.c_str(), c.name), c.id) << c.name;
  }
}

// A group file that cannot be read gives no id instead of an error.
TEST(GroupLookupTest, AMissingFileNamesNoGroup) {
  EXPECT_EQ(groupIdInFile("/nonexistent/group", "root"), std::nullopt);
}

// The system group file must map root to 0 and give nothing for a name that is not there.
TEST(GroupLookupTest, NamesComeFromTheSystemGroupFile) {
  EXPECT_EQ(groupIdByName("root"), gid_t{0});
  EXPECT_EQ(groupIdByName("no-such-group-velun-test"), std::nullopt);
}

}  // namespace
}  // namespace velun
