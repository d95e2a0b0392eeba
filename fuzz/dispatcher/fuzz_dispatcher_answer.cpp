// A dispatcher proxy's 200 answer: only its first line is decoded as a reply.
#include <string>

#include "core/dispatcher/dispatcher_exchange.hpp"
#include "core/records/log_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velun::setLogLinesMuted(true);
  velun::HttpAnswer answer;
  answer.status = 200;
  answer.body = std::string(reinterpret_cast<const char*>(data), size);
  (void)velun::judgeAnswer(answer);
  return 0;
}
