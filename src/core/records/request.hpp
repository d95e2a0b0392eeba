#pragma once
// The request a client sends to the entry relay dispatcher:
//   {"ai": app info|null, "c": credential|null, "rt": request type|null, "vv": viaVPN, ["cc"]}
// The command rides on the record inside the client and is never written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/records/json_reader.hpp"

namespace velun {

enum class RequestType : int { REQUEST0x01 = 1, REQUEST0x02 = 2, REQUEST0x03 = 3, REQUEST0x04 = 4 };
std::optional<RequestType> requestTypeFromRaw(std::int64_t raw);

enum class Request0x02Command { login, modifyPassword, registration, resendVerificationCode, deleteAccount };
std::string_view rawValue(Request0x02Command command);
std::optional<Request0x02Command> request0x02CommandFromRaw(std::string_view raw);

// {"av","on","ov","uu","di"}, all strings, all required.
struct AppInfoData {
  static constexpr std::string_view OS_NAME = "mac";
  static constexpr std::string_view OS_VERSION = "11.3.1";
  static constexpr std::string_view UUID = "0";

  std::string appVersion;
  std::string osName{OS_NAME};
  std::string osVersion{OS_VERSION};
  std::string uuid{UUID};
  std::string duidToken;

  OrderedJson toJson() const;
  static Result<AppInfoData> fromJson(const Json& json);
  bool operator==(const AppInfoData&) const = default;
};

// {"un","p","np","vc"}, all required.
struct Credential {
  std::string username;
  std::string password;
  std::string newPassword;
  std::int32_t verificationCode = -1;

  OrderedJson toJson() const;
  static Result<Credential> fromJson(const Json& json);
  bool operator==(const Credential&) const = default;
};

struct Request {
  std::optional<AppInfoData> appInfoData;
  std::optional<Credential> credential;
  std::optional<RequestType> requestType;
  bool viaVPN = false;
  std::optional<std::string> countryCode;
  Request0x02Command command = Request0x02Command::login;

  OrderedJson toJson() const;
  std::string encode() const;

  // Strict, for the dispatcher side; a decoded request holds the login command.
  static Result<Request> fromJson(const Json& json);
  static Result<Request> decode(ByteView bytes);

  bool operator==(const Request&) const = default;
};

}  // namespace velun
