#pragma once
// A NetlinkChannel that records each request as a line of text (see
// rtnl::describeRequest) instead of sending it, answers queries from canned
// replies and can refuse chosen requests with an errno.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/netlink_channel.hpp"

namespace velun::platform {

class RecordingNetlinkChannel final : public NetlinkChannel {
 public:
  std::error_code execute(ByteView request) override;
  Result<std::vector<Bytes>> query(ByteView request) override;

  // Requests whose description starts with `prefix` fail with `error`.
  void failWhen(std::string prefix, int error) { failures_[std::move(prefix)] = error; }
  // Queries whose description starts with `prefix` get `replies`.
  void answer(std::string prefix, std::vector<Bytes> replies) { answers_[std::move(prefix)] = std::move(replies); }

  const std::vector<std::string>& transcript() const { return transcript_; }
  void clear() { transcript_.clear(); }

 private:
  int failureFor(const std::string& line) const;

  std::vector<std::string> transcript_;
  std::map<std::string, int> failures_;
  std::map<std::string, std::vector<Bytes>> answers_;
};

}  // namespace velun::platform
