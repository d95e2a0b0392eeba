/*
 * Tests how the relay parses the request target of a WebSocket upgrade. A handshake target must
 * have the path /velunvpn, exactly one non-empty sessionToken, clientTokenCompressed=false and a
 * base64 clientToken that yields a client token. A data target carries only the session token.
 * Each refusal is checked against its exact RelayErrc, so the order in which the parser tests the
 * parts matters.
 */
#include <gtest/gtest.h>

#include "core/crypto/base64.hpp"
#include "reference/relay/core/relay_error.hpp"
#include "reference/relay/core/wss_target.hpp"

namespace velun::reference {
namespace {

// A token JSON whose base64 holds '+', '/' and '=' (the client sends them unescaped).
const std::string kTokenJson = R"({"s":"ab>?","tc":0,"te":1,"a":1,"g":-1,"m":30,"sv":false,"v":1,"sg":false,"u":"x"})";

// Encodes kTokenJson as standard base64 and puts the result into the query raw, as the client
// does.
std::string token64() { return base64::encode(asBytes(kTokenJson)); }

TEST(WssTarget, AcceptsTheClientsUrlText) {
  const std::string b64 = token64();
  // This is the test's premise: if the encoding held none of '+', '/' or '=', the next target
  // would prove nothing about unescaped text.
  ASSERT_NE(b64.find_first_of("+/="), std::string::npos);
  // Acceptance here, together with the refusal of the %2B form below, shows that the value is read
  // byte for byte and is not form-decoded.
  const auto target =
      parseWssHandshakeTarget("/velunvpn?sessionToken=U-1&clientTokenCompressed=false&clientToken=" + b64).value();
  EXPECT_EQ(target.sessionToken, "U-1");
  // clientTokenJson keeps the decoded bytes exactly as sent, alongside the parsed fields.
  EXPECT_EQ(target.clientTokenJson, toBytes(kTokenJson));
  EXPECT_EQ(target.clientToken.uuid, "x");
  EXPECT_EQ(target.clientToken.signature, "ab>?");
}

// The order of the keys does not matter, and an unknown key such as x is skipped rather than
// refused.
TEST(WssTarget, KeysInAnotherOrderAndUnknownKeys) {
  EXPECT_TRUE(parseWssHandshakeTarget("/velunvpn?clientToken=" + token64() +
                                      "&x=1&clientTokenCompressed=false&sessionToken=u")
                  .ok());
}

TEST(WssTarget, RefusesTargetsThatDoNotAuthenticate) {
  const std::string b64 = token64();
  std::string escaped = b64;
  // Each search restarts at the replaced position. "%2B" holds no '+', so the loop moves forward
  // and ends.
  for (std::size_t at = escaped.find('+'); at != std::string::npos; at = escaped.find('+', at)) {
    escaped.replace(at, 1, "%2B");
  }
  // The order of the cases is: wrong path; missing, empty or doubled session token; missing or
  // valueless compression flag; compression true with its own code; then token values that do not
  // yield a client token, including the percent-escaped form.
  const struct {
    std::string target;
    RelayErrc error;
  } cases[] = {
      {"/", RelayErrc::wrongPath},
      {"/velunvpn2?sessionToken=u&clientTokenCompressed=false&clientToken=" + b64, RelayErrc::wrongPath},
      {"/velunvpn", RelayErrc::badQuery},
      {"/velunvpn?clientTokenCompressed=false&clientToken=" + b64, RelayErrc::badQuery},
      {"/velunvpn?sessionToken=&clientTokenCompressed=false&clientToken=" + b64, RelayErrc::badQuery},
      {"/velunvpn?sessionToken=u&clientToken=" + b64, RelayErrc::badQuery},
      {"/velunvpn?sessionToken=u&clientTokenCompressed=false", RelayErrc::badQuery},
      {"/velunvpn?sessionToken=u&sessionToken=v&clientTokenCompressed=false&clientToken=" + b64, RelayErrc::badQuery},
      {"/velunvpn?sessionToken=u&clientTokenCompressed&clientToken=" + b64, RelayErrc::badQuery},
      {"/velunvpn?sessionToken=u&clientTokenCompressed=true&clientToken=" + b64, RelayErrc::clientTokenCompressed},
      {"/velunvpn?sessionToken=u&clientTokenCompressed=false&clientToken=" + escaped, RelayErrc::invalidClientToken},
      {"/velunvpn?sessionToken=u&clientTokenCompressed=false&clientToken=bm90IGpzb24=", RelayErrc::invalidClientToken},
      {"/velunvpn?sessionToken=u&clientTokenCompressed=false&clientToken=WzFd", RelayErrc::invalidClientToken},
  };
  for (const auto& c : cases) {
    const auto parsed = parseWssHandshakeTarget(c.target);
    // ASSERT stops at the first accepted target, and the target text names the failing case.
    ASSERT_FALSE(parsed.ok()) << c.target;
    EXPECT_EQ(parsed.error(), make_error_code(c.error)) << c.target;
  }
}

// Data targets need exactly one non-empty sessionToken and tolerate unknown keys. Any handshake
// key, clientTokenCompressed or clientToken, makes the target badQuery, so the two kinds of target
// cannot be confused.
TEST(WssTarget, DataConnectionsCarryOnlyTheSessionToken) {
  EXPECT_EQ(parseWssDataTarget("/velunvpn?sessionToken=4B8C-01").value(), "4B8C-01");
  EXPECT_EQ(parseWssDataTarget("/velunvpn?x=1&sessionToken=u").value(), "u");
  const struct {
    std::string target;
    RelayErrc error;
  } refused[] = {
      {"/velunvpn", RelayErrc::badQuery},
      {"/velunvpn?sessionToken=", RelayErrc::badQuery},
      {"/velunvpn?sessionToken=u&sessionToken=v", RelayErrc::badQuery},
      {"/other?sessionToken=u", RelayErrc::wrongPath},
      // A handshake's target is never taken for a data connection.
      {"/velunvpn?sessionToken=u&clientTokenCompressed=false&clientToken=" + token64(), RelayErrc::badQuery},
      {"/velunvpn?sessionToken=u&clientTokenCompressed=false", RelayErrc::badQuery},
  };
  for (const auto& c : refused) {
    const auto parsed = parseWssDataTarget(c.target);
    ASSERT_FALSE(parsed.ok()) << c.target;
    EXPECT_EQ(parsed.error(), make_error_code(c.error)) << c.target;
  }
}

}  // namespace
}  // namespace velun::reference
