/*
 * Stands in for the kernel's netlink socket. Each request is turned into a text line by
 * rtnl::describeRequest and appended to the transcript, then matched by prefix against the failure
 * table and, for queries, the answer table.
 */
#include "platform/fake/recording_netlink_channel.hpp"

#include "platform/linux/rtnl_describe.hpp"

namespace velun::platform {

int RecordingNetlinkChannel::failureFor(const std::string& line) const {
  // std::map iterates in key order, so when several prefixes match, the one that sorts first wins.
  // For example, "route" is checked before "route add".
  for (const auto& [prefix, error] : failures_) {
    if (line.starts_with(prefix)) return error;
  }
  return 0;
}

std::error_code RecordingNetlinkChannel::execute(ByteView request) {
  const auto line = rtnl::describeRequest(request);
  transcript_.push_back(line);
  if (const int error = failureFor(line)) return {error, std::generic_category()};
  return {};
}

Result<std::vector<Bytes>> RecordingNetlinkChannel::query(ByteView request) {
  const auto line = rtnl::describeRequest(request);
  transcript_.push_back(line);
  if (const int error = failureFor(line)) return std::error_code(error, std::generic_category());
  for (const auto& [prefix, replies] : answers_) {
    if (line.starts_with(prefix)) return replies;
  }
  // A query that matches no prefix gets an empty reply list, not an error.
  return std::vector<Bytes>{};
}

}  // namespace velun::platform
