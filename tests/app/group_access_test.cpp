// Who may use Velun, and what a user outside the group velun is told.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/core/group_access.hpp"

namespace velun::app {
namespace {

// Each row pairs a process identity with an optional group entry of id 997 listing two users. Uid
// 0 is privileged with no group at all; having 997 among the process's groups makes a member
// whether or not the name is listed; a listed name without 997 in the current groups means added
// but not yet in this session; an empty name never matches; with no group entry a non-root user
// gets noGroup.
TEST(GroupAccessTest, StandingFromTheProcessAndTheGroup) {
  const GroupEntry velun{997, {"alice", "bob"}};
  struct Case {
    const char* name;
    ProcessIdentity identity;
    std::optional<GroupEntry> group;
    GroupStanding expected;
  };
  const Case cases[] = {
      {"root needs no group", {0, "root", {0}}, std::nullopt, GroupStanding::privileged},
      {"supplementary group", {1000, "alice", {1000, 24, 997}}, velun, GroupStanding::member},
      {"effective group", {1000, "carol", {997}}, velun, GroupStanding::member},
      {"listed, session older", {1001, "bob", {1001}}, velun, GroupStanding::addedNotInSession},
      {"not listed", {1002, "mallory", {1002, 27}}, velun, GroupStanding::notMember},
      {"nameless user", {1003, "", {1003}}, velun, GroupStanding::notMember},
      {"no group at all", {1000, "alice", {1000}}, std::nullopt, GroupStanding::noGroup},
  };
  for (const Case& c : cases) EXPECT_EQ(groupStanding(c.identity, c.group), c.expected) << c.name;
}

TEST(GroupAccessTest, AdviceNamesTheGroupAndTheCommand) {
  // Standings that need no action produce empty advice.
  EXPECT_EQ(groupAdvice(GroupStanding::privileged, "root"), "");
  EXPECT_EQ(groupAdvice(GroupStanding::member, "alice"), "");
  const std::string outside = groupAdvice(GroupStanding::notMember, "mallory");
  EXPECT_NE(outside.find("group velun"), std::string::npos) << outside;
  EXPECT_NE(outside.find("usermod -aG velun mallory"), std::string::npos) << outside;
  EXPECT_NE(outside.find("log in again"), std::string::npos) << outside;
  // Without a user name the usermod line uses the placeholder USER.
  EXPECT_NE(groupAdvice(GroupStanding::notMember, "").find("usermod -aG velun USER"), std::string::npos);
  EXPECT_NE(groupAdvice(GroupStanding::addedNotInSession, "bob").find("log in again"), std::string::npos);
  EXPECT_NE(groupAdvice(GroupStanding::noGroup, "bob").find("groupadd --system velun"), std::string::npos);
}

TEST(GroupAccessTest, GroupEntryWithItsMembers) {
  const auto path = std::filesystem::temp_directory_path() / ("velun-group-" + std::to_string(::getpid()));
  // A group whose name merely starts with velun comes first, so the lookup must match the whole
  // name and skip it; looking up vel must likewise find nothing.
  std::ofstream(path) << "root:x:0:\nvelunx:x:998:eve\nvelun:x:997:alice,bob\n";
  const auto entry = groupEntryInFile(path.c_str(), "velun");
  const auto none = groupEntryInFile(path.c_str(), "vel");
  std::filesystem::remove(path);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, 997u);
  EXPECT_EQ(entry->members, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_FALSE(none);
  // An unreadable or missing group file yields no entry rather than an error.
  EXPECT_FALSE(groupEntryInFile("/nonexistent/group", "velun"));
}

TEST(GroupAccessTest, NoAdviceWhenNothingIsRefused) {
  // When neither the settings database nor the socket exists, nothing has refused access, so there
  // is no advice to give.
  EXPECT_EQ(groupAccessAdvice("/nonexistent/settings.db", "/nonexistent/velund.sock"), "");
}

}  // namespace
}  // namespace velun::app
