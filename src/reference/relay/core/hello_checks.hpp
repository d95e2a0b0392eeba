#pragma once
// What a relay requires of the hellos it answers. The entry hello must carry the
// client's AES key and token; both hellos a fresh P-384 key and a 32-byte random.
#include <system_error>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/records/client_hello_data.hpp"
#include "core/records/exit_relay_client_hello_data.hpp"

namespace velun::reference {

inline constexpr std::size_t CLIENT_RANDOM_LENGTH = 32;
inline constexpr std::size_t SERVER_RANDOM_LENGTH = 32;
inline constexpr std::int64_t MIN_HELLO_VERSION = 2;

std::error_code checkEntryClientHello(const ClientHelloData& hello);
std::error_code checkExitClientHello(const ExitRelayClientHelloData& hello);

// The 97-byte point of a 120-byte P-384 SubjectPublicKeyInfo, checked against the prefix.
Result<Bytes> pointOfPublicKey(ByteView spki);

}  // namespace velun::reference
