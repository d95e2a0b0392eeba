/*
 * Tests parseWssUrl, which accepts only the wss scheme with a non-empty host. The port must be 1
 * to 65535 and defaults to 443. The target is kept exactly as written and defaults to "/", and
 * brackets are stripped from IPv6 hosts. Refused inputs include other schemes, an empty or missing
 * port, letters in the port, spaces, newlines, user info, an unclosed bracket and empty input.
 */
#include <gtest/gtest.h>

#include "tunnel/transport/wss_url.hpp"

namespace velun::tunnel {
namespace {

TEST(WssUrl, KeepsTheTargetExactlyAsWritten) {
  // The query has '+', '/' and '=' so the test can show that the target is not percent-decoded or
  // otherwise rewritten.
  const auto url = parseWssUrl("wss://10.1.2.3:8443/velunvpn?sessionToken=AB-12&clientTokenCompressed=false&clientToken=a+b/c==");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "10.1.2.3");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->target, "/velunvpn?sessionToken=AB-12&clientTokenCompressed=false&clientToken=a+b/c==");
  // hostHeader joins the host and the port with a colon.
  EXPECT_EQ(url->hostHeader(), "10.1.2.3:8443");
}

TEST(WssUrl, HostsPortsAndRefusals) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    unsigned port;
    const char* target;
  } cases[] = {
      {"wss://relay.example:443", true, "relay.example", 443, "/"},
      {"wss://relay.example/x", true, "relay.example", 443, "/x"},
      {"wss://[fd00::1]:9000/p", true, "fd00::1", 9000, "/p"},
      {"ws://relay:80/", false, "", 0, ""},
      {"https://relay/", false, "", 0, ""},
      {"wss://:443/", false, "", 0, ""},
      {"wss://relay:0/", false, "", 0, ""},
      {"wss://relay:65536/", false, "", 0, ""},
      {"wss://relay:/", false, "", 0, ""},
      {"wss://relay:12a/", false, "", 0, ""},
      {"wss://re lay/", false, "", 0, ""},
      {"wss://relay/a\nb", false, "", 0, ""},
      {"wss://user@relay/", false, "", 0, ""},
      {"wss://[fd00::1/", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  // ASSERT stops at the first case whose acceptance differs. Refused cases skip the field checks,
  // so their placeholder values are never compared.
  for (const auto& c : cases) {
    const auto url = parseWssUrl(c.text);
    ASSERT_EQ(url.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
  }
}

}  // namespace
}  // namespace velun::tunnel
