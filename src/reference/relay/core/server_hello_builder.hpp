#pragma once
// Server hellos as both relay roles build them: a fresh P-384 key pair and random,
// the key block derived exactly as the client derives it (own private key, the
// client's point, server random, client random), and the signature over signedData.
#include "core/base/result.hpp"
#include "core/crypto/velun_session_key.hpp"
#include "core/records/client_hello_data.hpp"
#include "core/records/server_hello_data.hpp"
#include "reference/relay/core/rsa_private_key.hpp"

namespace velun::reference {

// The data type of an answer is the data type of the hello it answers plus one.
inline constexpr std::int64_t ENTRY_SERVER_HELLO_DATA_TYPE = 2;
inline constexpr std::int64_t EXIT_SERVER_HELLO_DATA_TYPE = 6;
inline constexpr std::int32_t SERVER_HELLO_VERSION = 2;

struct KeyedServerHello {
  ServerHelloData hello;  // key, random, version, data type and "pa" set; not signed yet
  VelunSessionKey keyBlock;
};

// The client hello must have passed the hello checks.
Result<KeyedServerHello> makeKeyedServerHello(const ClientHelloData& clientHello, std::int64_t dataType);

// Signs signedData(); corrupt flips a bit of the signature, so that it never verifies.
std::error_code signServerHello(ServerHelloData& hello, const RsaPrivateKey& key, bool corrupt);

// A refusal: the code and the required keys only, no key and no signature.
ServerHelloData refusalServerHello(ServerHelloReplyCode code, std::int64_t dataType);

}  // namespace velun::reference
