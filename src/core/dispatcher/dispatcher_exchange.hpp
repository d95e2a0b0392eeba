#pragma once
// The I/O-free steps of one dispatcher request: building the request, choosing the
// custom proxy, and judging the answer. The transport only moves bytes between them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatcher/dispatcher_error.hpp"
#include "core/dispatcher/dispatcher_proxy.hpp"
#include "core/records/reply0x02_data.hpp"
#include "core/records/request.hpp"

namespace velun {

// What the request is made of, read from the shared settings by the caller.
struct RequestInputs {
  std::string appVersionCode;
  std::string iosUserId;
  std::string username;
  std::string password;
  std::string newPassword;
  std::int32_t verificationCode = -1;
  bool viaVPN = false;
  std::optional<std::string> countryCode;
  Request0x02Command command = Request0x02Command::login;
};

inline constexpr std::size_t MIN_NEW_PASSWORD_LENGTH = 4;
inline constexpr std::string_view GENERIC_REQUEST_PATH = "/genericRequest";
inline constexpr std::string_view REDACTED = "<redacted>";

// A new password shorter than 4 characters goes as the empty string, a verification
// code that is not positive as -1.
Request buildRequest0x02(const RequestInputs& inputs);

// Stage 0: the imported record when "proxyImported" holds text, else the stored
// reply's custom proxy ("0.0.0.0" means none); none unless it is long enough to use.
std::optional<DispatcherProxy> chooseCustomProxy(const std::optional<std::string>& proxyImported,
                                                 const std::optional<Reply0x02Data>& storedReply);

// The POST as it is printed before sending, with the passwords replaced.
std::string describeRequestForLog(std::string_view url, const DispatcherProxy& proxy, std::size_t contentLength,
                                  const Request& request);

// What the transport brought back from one POST.
struct HttpAnswer {
  std::optional<std::string> transportError;  // set when there was no answer
  long status = 0;
  std::optional<std::string> body;
};

struct ExchangeResult {
  std::optional<Reply0x02Data> reply;
  std::optional<DispatcherError> error;
};

// Judges one answer and writes its log lines: transport failures are 400, statuses
// other than 200 are 500; of a 200 answer only the first line is decoded; the entry
// relays of replies 2 to 5 are dropped.
ExchangeResult judgeAnswer(const HttpAnswer& answer);

}  // namespace velun
