#pragma once
// The reference dispatcher's decisions: one request in, one reply out. Every reply
// code can happen:
//   1   unknown account, no credential or a wrong password
//   3   the account is not activated
//   4   the client's version code is below the account's minimum
//   2   the account has expired (the reply still lists the relays)
//   5   a new device beyond the account's device limit
//   0   success: entry relays, a signed client token, expiry dates, the custom proxy
//   98  the proxy has no dispatcher behind it (dispatcherReachable false)
//   99  the account store failed or the request did not decode
// Devices are told apart by the request's device token ("di").
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records/country_region_hosts_data.hpp"
#include "core/records/reply0x02_data.hpp"
#include "core/records/request.hpp"
#include "reference/dispatcher/account_store.hpp"
#include "reference/dispatcher/token_signer.hpp"

namespace velun::reference {

struct EntryRelayConfig {
  std::string name = "entry-1";
  std::string address = "127.0.0.1";  // plain IPv4; scrambled in the reply
  std::string countryCode = "JP";
  std::int64_t udpPort = -1;
  std::int64_t wssPort = -1;
  bool udpEnabled = true;
  bool wssEnabled = false;
  std::string publicKeyHex;  // DER PKCS#1 RSA public key, hex
  std::vector<CountryRegionHostsData> exits;
};

struct DispatcherPolicy {
  std::vector<EntryRelayConfig> entryRelays;
  bool dispatcherReachable = true;
  bool canUserModifyPersistentConnection = true;
  bool canUserModifyReconnection = true;
  std::int64_t maxSessionMinutes = 30;
  std::chrono::hours tokenLifetime{24};
};

class ReferenceDispatcher {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since 1970

  ReferenceDispatcher(AccountStore& accounts, DispatcherPolicy policy, std::optional<TokenSigner> signer,
                      Clock clock = systemClockMs);

  Reply0x02Data answer(const Request& request);
  static Reply0x02Data failure(ReplyCode code);

  static std::int64_t systemClockMs();

 private:
  Reply0x02Data accountReply(ReplyCode code, const Account& account) const;
  std::vector<ConnectorData> connectors(const std::optional<ClientTokenData>& token) const;
  std::optional<ClientTokenData> token(const Account& account, std::int64_t now) const;

  AccountStore& accounts_;
  DispatcherPolicy policy_;
  std::optional<TokenSigner> signer_;
  Clock clock_;
};

// An application version code ("0102032D") as a number; none when it is not eight
// hexadecimal digits.
std::optional<std::uint32_t> parseVersionCode(std::string_view code);

}  // namespace velun::reference
