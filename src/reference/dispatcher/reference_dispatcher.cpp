/*
 * Decides the reply to a client's login request from the account store and a fixed policy. answer
 * runs its checks in a fixed order and returns at the first that fails: dispatcher reachable,
 * credential present, lookup and password, activation, client version, expiry, then device
 * admission. accountReply adds the account's dates and the policy flags to every reply past the
 * password check. On success, token builds a client token, signed when a signer is present, and
 * connectors turns each configured entry relay into a connector carrying it. The clock is
 * injected, so expiry and token times follow whatever it returns.
 */
#include "reference/dispatcher/reference_dispatcher.hpp"

#include <charconv>

#include "core/crypto/converter.hpp"
#include "core/records/relay_address.hpp"
#include "reference/dispatcher/password_hash.hpp"

namespace velun::reference {
namespace {

constexpr std::int8_t ACCOUNT_TYPE_FREE = 1;
constexpr std::int8_t ACCOUNT_TYPE_PAID = 2;

// None for an absent or non-hex text and for bytes PublicKey does not hold as a key, so a bad
// configured key leaves the field empty instead of failing the reply.
std::optional<PublicKey> keyFromHex(const std::optional<std::string>& hex) {
  if (!hex) return std::nullopt;
  const std::optional<Bytes> bytes = Converter::parseHex(*hex);
  if (!bytes) return std::nullopt;
  PublicKey key{ByteView(*bytes)};
  if (!key.hasKey()) return std::nullopt;
  return key;
}

}  // namespace

// "0102032D" gives 0x0102032D; "102032D" (seven digits) or "0102032G" give none. Because the
// digits are fixed in number, comparing the numbers orders versions like comparing the texts.
std::optional<std::uint32_t> parseVersionCode(std::string_view code) {
  constexpr std::size_t DIGITS = 8;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value, 16);
  // The length is checked after parsing, so an empty or long code still returns none whatever
  // from_chars did.
  if (code.size() != DIGITS || error != std::errc() || end != code.data() + code.size()) return std::nullopt;
  return value;
}

std::int64_t ReferenceDispatcher::systemClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ReferenceDispatcher::ReferenceDispatcher(AccountStore& accounts, DispatcherPolicy policy,
                                         std::optional<TokenSigner> signer, Clock clock)
    : accounts_(accounts), policy_(std::move(policy)), signer_(std::move(signer)), clock_(std::move(clock)) {}

// Base of every reply: only the code set, with the client version marked as never expiring.
Reply0x02Data ReferenceDispatcher::failure(ReplyCode code) {
  Reply0x02Data reply;
  reply.replyCode = code;
  reply.clientVersionExpire = Reply0x02Data::CLIENT_VERSION_NEVER_EXPIRES;
  return reply;
}

Reply0x02Data ReferenceDispatcher::answer(const Request& request) {
  if (!policy_.dispatcherReachable) return failure(ReplyCode::REPLYCODE_PROXY_IS_NULL);
  if (!request.credential) return failure(ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD);
  const Credential& credential = *request.credential;
  auto found = accounts_.find(credential.username);
  // An outer empty value means the store itself failed; an inner empty one means no such user,
  // answered like a wrong password.
  if (!found) return failure(ReplyCode::REPLYCODE_UNKNOWN_ERROR);
  if (!*found || !verifyPassword(credential.password, (*found)->passwordHash)) {
    return failure(ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD);
  }
  const Account& account = (*found)->account;
  if (!account.activated) return accountReply(ReplyCode::REPLYCODE_ACCOUNT_NOT_ACTIVATED, account);

  // A minimum that does not parse imposes no limit, but a missing or unparsable client version is
  // refused. Client "01020200" under minimum "01020300" is refused.
  const std::optional<std::uint32_t> minimum = parseVersionCode(account.minimumVersion);
  const std::optional<std::uint32_t> version =
      request.appInfoData ? parseVersionCode(request.appInfoData->appVersion) : std::nullopt;
  if (!version || (minimum && *version < *minimum)) {
    return accountReply(ReplyCode::REPLYCODE_CLIENT_VERSION_NOT_SUPPORTED, account);
  }

  const std::int64_t now = clock_();
  // An expiry equal to now already counts as expired.
  if (account.accountExpireMs <= now) {
    Reply0x02Data reply = accountReply(ReplyCode::REPLYCODE_ACCOUNT_EXPIRED, account);
    // An expired account still learns where the relays are; the client drops them.
    reply.entryRelays = connectors(std::nullopt);
    return reply;
  }

  // A request without app info reaches admitDevice with an empty device token.
  const std::string device = request.appInfoData ? request.appInfoData->duidToken : std::string();
  // Outer empty is a store failure; an inner false is answered as device overflow.
  auto admitted = accounts_.admitDevice(account.username, device, account.deviceLimit, now);
  if (!admitted) return failure(ReplyCode::REPLYCODE_UNKNOWN_ERROR);
  if (!*admitted) return accountReply(ReplyCode::REPLYCODE_ACCOUNT_DEVICE_OVERFLOW, account);

  Reply0x02Data reply = accountReply(ReplyCode::REPLY_CODE_SUCCESS, account);
  reply.token = token(account, now);
  // Every connector carries the same token, or none when signing failed.
  reply.entryRelays = connectors(reply.token);
  reply.myCoupon = account.coupon;
  reply.customProxy = account.customProxy;
  reply.customProxyCookie = account.customProxyCookie;
  reply.customProxyPublicKey = keyFromHex(account.customProxyKeyHex);
  return reply;
}

Reply0x02Data ReferenceDispatcher::accountReply(ReplyCode code, const Account& account) const {
  Reply0x02Data reply = failure(code);
  reply.accountExpire = account.accountExpireMs;
  reply.promotionExpire = account.promotionExpireMs;
  reply.plan = account.plan;
  reply.canUserModifyPersistentConnection = policy_.canUserModifyPersistentConnection;
  reply.canUserModifyReconnection = policy_.canUserModifyReconnection;
  return reply;
}

std::optional<ClientTokenData> ReferenceDispatcher::token(const Account& account, std::int64_t now) const {
  ClientTokenData token;
  token.timeCreated = now;
  const std::int64_t lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(policy_.tokenLifetime).count();
  // The token never outlives the account. With the 24 h default and now = 1000, an account
  // expiring at 50000000 gives timeExpire 50000000; a later expiry gives 86401000.
  token.timeExpire = std::min(account.accountExpireMs, now + lifetime);
  // Plan 1 is the free plan; 2 and above are paid.
  token.accountType = account.plan > 1 ? ACCOUNT_TYPE_PAID : ACCOUNT_TYPE_FREE;
  token.groupId = 0;
  token.maxSessionMinutes = policy_.maxSessionMinutes;
  // Without a signer the token goes out unsigned; with one, a signing failure leaves no token at
  // all.
  if (!signer_) return token;
  return signer_->sign(token);
}

// One connector per configured entry relay, in configuration order; an empty list gives no
// connectors.
std::vector<ConnectorData> ReferenceDispatcher::connectors(const std::optional<ClientTokenData>& token) const {
  std::vector<ConnectorData> relays;
  for (const EntryRelayConfig& config : policy_.entryRelays) {
    ConnectorData connector;
    connector.name = config.name;
    connector.velun = true;
    IpGeoInfoData geo;
    geo.ip = scrambleRelayAddress(config.address);
    geo.countryCode = config.countryCode;
    // Region and route are always zero in these connectors.
    geo.regionCode = 0;
    geo.route = 0;
    connector.geoInfo = std::move(geo);
    connector.udpPort = config.udpPort;
    connector.wssPort = config.wssPort;
    connector.udpEnabled = config.udpEnabled;
    connector.wssEnabled = config.wssEnabled;
    connector.publicKey = keyFromHex(config.publicKeyHex);
    connector.servers = config.exits;
    connector.clientToken = token;
    relays.push_back(std::move(connector));
  }
  return relays;
}

}  // namespace velun::reference
