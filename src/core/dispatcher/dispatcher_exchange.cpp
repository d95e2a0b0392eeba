/*
 * Builds the 0x02 request from settings the caller gathers, and picks the custom proxy to try
 * first. It also renders a log line for the POST with secrets redacted, and judges the HTTP answer
 * into a decoded reply or an error. Only judgeAnswer writes anything out, namely log lines; the
 * transport sends between describeRequestForLog and judgeAnswer.
 */
#include "core/dispatcher/dispatcher_exchange.hpp"

#include "core/records/log_line.hpp"
#include "core/records/utf8.hpp"

namespace velun {
namespace {

constexpr std::string_view NO_CUSTOM_PROXY = "0.0.0.0";
constexpr std::string_view HTTP_ERROR_PREFIX = "http request error with urlResponse: ";

// Counts code points rather than bytes, falling back to bytes for text that is not UTF-8. "é12" is
// four bytes but three characters, so it is below the minimum.
std::size_t characterCount(std::string_view text) {
  const auto points = utf8::codePoints(text);
  return points ? points->size() : text.size();
}

// For these four reply codes the reply's entry relays are dropped after decoding.
bool dropsEntryRelays(ReplyCode code) {
  switch (code) {
    case ReplyCode::REPLYCODE_ACCOUNT_EXPIRED:
    case ReplyCode::REPLYCODE_ACCOUNT_NOT_ACTIVATED:
    case ReplyCode::REPLYCODE_CLIENT_VERSION_NOT_SUPPORTED:
    case ReplyCode::REPLYCODE_ACCOUNT_DEVICE_OVERFLOW: return true;
    default: return false;
  }
}

}  // namespace

Request buildRequest0x02(const RequestInputs& inputs) {
  Request request;
  AppInfoData app;
  app.appVersion = inputs.appVersionCode;
  app.duidToken = inputs.iosUserId;
  request.appInfoData = std::move(app);
  Credential credential;
  credential.username = inputs.username;
  credential.password = inputs.password;
  credential.newPassword = characterCount(inputs.newPassword) < MIN_NEW_PASSWORD_LENGTH ? "" : inputs.newPassword;
  // Zero and negative codes are both sent as -1.
  credential.verificationCode = inputs.verificationCode > 0 ? inputs.verificationCode : -1;
  request.credential = std::move(credential);
  request.requestType = RequestType::REQUEST0x02;
  request.viaVPN = inputs.viaVPN;
  request.countryCode = inputs.countryCode;
  request.command = inputs.command;
  return request;
}

std::optional<DispatcherProxy> chooseCustomProxy(const std::optional<std::string>& proxyImported,
                                                 const std::optional<Reply0x02Data>& storedReply) {
  std::optional<DispatcherProxy> proxy;
  // Non-empty imported text wins even when it fails to decode; the stored reply is then never
  // consulted and no proxy results.
  if (proxyImported && !proxyImported->empty()) {
    if (Result<DispatcherProxy> imported = DispatcherProxy::fromHex(*proxyImported)) proxy = std::move(*imported);
  } else if (storedReply && storedReply->customProxy && *storedReply->customProxy != NO_CUSTOM_PROXY) {
    DispatcherProxy assigned;
    assigned.hostname = *storedReply->customProxy;
    // A proxy assigned by the stored reply serves both free and paying users, and a missing cookie
    // becomes the empty string.
    assigned.freeUsers = true;
    assigned.payingUsers = true;
    assigned.cookie = storedReply->customProxyCookie.value_or("");
    assigned.publicKey = storedReply->customProxyPublicKey;
    proxy = std::move(assigned);
  }
  // A host of "a.bc" (4 characters) with an empty ipv4 is dropped here; "proxy1" (6 characters) is
  // kept.
  if (proxy && !proxy->usableAsCustomProxy()) proxy.reset();
  return proxy;
}

std::string describeRequestForLog(std::string_view url, const DispatcherProxy& proxy, std::size_t contentLength,
                                  const Request& request) {
  // The copy lets the caller's request keep the real passwords while the log shows REDACTED.
  Request shown = request;
  if (shown.credential) {
    shown.credential->password = REDACTED;
    // An empty new password stays empty, so the log still shows that none was sent.
    if (!shown.credential->newPassword.empty()) shown.credential->newPassword = REDACTED;
  }
  std::string line = "POST ";
  line.append(url)
      .append(" HOST: ")
      .append(proxy.hostname)
      .append(" Cookie: ")
      .append(proxy.cookie.empty() ? std::string_view() : REDACTED)  // the proxy's access credential
      .append(" Content-length: ")
      .append(std::to_string(contentLength))
      .append(" body: ")
      .append(shown.encode());
  return line;
}

ExchangeResult judgeAnswer(const HttpAnswer& answer) {
  // Either no answer or an answer without a body gives a 400 error. Its message ends with the
  // transport error, or with "no body" when there is none.
  if (answer.transportError || !answer.body) {
    printLine("Client error!");
    std::string message(HTTP_ERROR_PREFIX);
    message += answer.transportError.value_or("no body");
    systemLogLine(message);
    return {std::nullopt, HttpError::clientError(400, std::move(message))};
  }
  // Any status other than 200 gives a 500 error, and the body is not looked at.
  if (answer.status != 200) {
    systemLogLine("Server error!");
    std::string message = std::string(HTTP_ERROR_PREFIX) + "nil";
    systemLogLine(message);
    return {std::nullopt, HttpError::clientError(500, std::move(message))};
  }
  const std::string_view body = *answer.body;
  // Without a newline, find returns npos and substr takes the whole body.
  const std::string_view firstLine = body.substr(0, body.find('\n'));
  Result<Reply0x02Data> reply = Reply0x02Data::decode(firstLine);
  if (!reply) {
    printLine("reply0x02 parsing error: " + reply.error().message());
    return {std::nullopt, reply.error()};
  }
  if (dropsEntryRelays(reply->replyCode)) reply->entryRelays.reset();
  return {std::move(*reply), std::nullopt};
}

}  // namespace velun
