// The control API's lines, the saved configuration, the stand-in's ICMP echo
// and velund's command line: pure code.
#include <gtest/gtest.h>

#include "daemon/control_protocol.hpp"
#include "daemon/daemon_options.hpp"
#include "daemon/daemon_settings.hpp"
#include "daemon/icmp_echo.hpp"
#include "core/records/tunnel_configuration.hpp"
#include "daemon/vpn_status.hpp"

namespace velun::daemon {
namespace {

using nlohmann::json;

// Each case is a raw line and either the error parseRequest must give or the method it must yield.
TEST(ControlRequestParsing, Table) {
  struct Case {
    std::string line;
    std::optional<ControlErrc> error;
    const char* method;
  };
  // Ids may be numbers, strings or absent and params absent, null or an object; an object or
  // fractional id is a bad request, non-object params are invalidParams, and one byte over
  // kMaxRequestSize is requestTooLarge.
  const Case cases[] = {
      {R"({"id":1,"method":"status"})", std::nullopt, "status"},
      {R"({"method":"start","params":{}})", std::nullopt, "start"},
      {R"({"id":"a","method":"stop","params":null})", std::nullopt, "stop"},
      {"not json", ControlErrc::badRequest, ""},
      {"[1,2]", ControlErrc::badRequest, ""},
      {R"({"id":1})", ControlErrc::badRequest, ""},
      {R"({"method":7})", ControlErrc::badRequest, ""},
      {R"({"id":{"x":1},"method":"status"})", ControlErrc::badRequest, ""},
      {R"({"id":1.5,"method":"status"})", ControlErrc::badRequest, ""},
      {R"({"method":"status","params":[1]})", ControlErrc::invalidParams, ""},
      {std::string(kMaxRequestSize + 1, ' '), ControlErrc::requestTooLarge, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parseRequest(c.line);
    if (c.error) {
      // Only the first 40 characters are printed, which keeps the oversized case readable.
      EXPECT_EQ(parsed.error, make_error_code(*c.error)) << c.line.substr(0, 40);
      EXPECT_FALSE(parsed.request);
    } else {
      ASSERT_TRUE(parsed.request) << c.line;
      EXPECT_EQ(parsed.request->method, c.method);
      // Absent and null params both come out as an object, so handlers can read params without a
      // type check.
      EXPECT_TRUE(parsed.request->params.is_object());
    }
  }
  // The id of a request with bad params still reaches the error reply.
  EXPECT_EQ(parseRequest(R"({"id":9,"method":"x","params":3})").id, json(9));
}

TEST(ControlLines, RepliesErrorsAndEventsAreSingleLines) {
  // A reply is one object with id, ok true and result, ended by a single newline.
  EXPECT_EQ(replyLine(3, {{"a", 1}}), "{\"id\":3,\"ok\":true,\"result\":{\"a\":1}}\n");
  const auto error = json::parse(errorLine("x", ControlErrc::permissionDenied));
  EXPECT_EQ(error["error"]["code"], "permissionDenied");
  EXPECT_EQ(error["ok"], false);
  // The error text for permissionDenied must mention velun.
  EXPECT_NE(error["error"]["message"].get<std::string>().find("velun"), std::string::npos);
  // Foreign error codes are reported as internal errors with their text.
  EXPECT_EQ(json::parse(errorLine(nullptr, std::make_error_code(std::errc::io_error)))["error"]["code"], "internalError");
  // Invalid UTF-8 in a detail must not break the line.
  const auto line = errorLine(nullptr, ControlErrc::unknownMethod, "\xff\xfe");
  // A newline inside the detail would split the reply, so exactly one newline must be there, at
  // the end.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  // Parsing with exceptions off returns a discarded value instead of throwing, so this checks that
  // the line is valid JSON.
  EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded());
  StatusSnapshot snapshot;
  snapshot.status = VpnStatus::reasserting;
  const auto event = json::parse(eventLine("status", toJson(snapshot)));
  // The snapshot is nested under the event name and carries the status both as its raw number, 4
  // for reasserting, and as its name.
  EXPECT_EQ(event["status"]["status"], 4);
  EXPECT_EQ(event["status"]["statusName"], "reasserting");
}

TEST(VpnStatusNumbers, RawValuesZeroToFive) {
  // Raw values 0 to 5 map one to one onto VpnStatus; 6 and -1 are outside that range.
  for (int raw = 0; raw <= 5; ++raw) EXPECT_EQ(static_cast<int>(*vpnStatusFromRaw(raw)), raw);
  EXPECT_FALSE(vpnStatusFromRaw(6));
  EXPECT_FALSE(vpnStatusFromRaw(-1));
  EXPECT_STREQ(toString(VpnStatus::disconnecting), "disconnecting");
}

TEST(TunnelConfigurationCoding, RoundTripsBinaryAsBase64) {
  TunnelConfiguration configuration;
  configuration.serverAddress = "203.0.113.7";
  // providerConfiguration mixes binary values and text values under one map.
  configuration.providerConfiguration = {{"clientToken", Bytes{0, 1, 2, 255}},
                                         {"connectorData", Bytes{'{', '}'}},
                                         {"mtu", std::string("1400")},
                                         {"appName", std::string("Velun")}};
  const auto j = toJson(configuration);
  // Binary values are written as base64: bytes 0, 1, 2 encode to AAEC and 255 to /w==.
  EXPECT_EQ(j["providerConfiguration"]["clientToken"], "AAEC/w==");
  // Fields the test never set are filled in by toJson.
  EXPECT_EQ(j["providerBundleIdentifier"], "com.velun.systemextension.temp");
  EXPECT_EQ(j["localizedDescription"], "Velun VPN");
  // dump() then parse() means decoding sees only JSON text, as it would from the saved file.
  const auto decoded = configurationFromJson(json::parse(j.dump()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, configuration);
  EXPECT_EQ(decoded->binary("clientToken"), (Bytes{0, 1, 2, 255}));
  EXPECT_EQ(decoded->text("mtu"), "1400");
  // text() gives nothing for a binary value instead of converting it.
  EXPECT_FALSE(decoded->text("clientToken"));
}

TEST(TunnelConfigurationCoding, RejectsWrongShapes) {
  struct Case {
    const char* text;
    ConfigurationErrc error;
  };
  // Provider values must be strings; "not base64!" holds characters outside the alphabet and "AAE"
  // has a length that is not a multiple of four; any other bundle identifier is an unknown
  // provider.
  for (const auto& c : {
           Case{"[]", ConfigurationErrc::notAnObject},
           Case{R"({"serverAddress":5})", ConfigurationErrc::wrongType},
           Case{R"({"enabled":"yes"})", ConfigurationErrc::wrongType},
           Case{R"({"providerConfiguration":{"mtu":1400}})", ConfigurationErrc::wrongType},
           Case{R"({"providerConfiguration":[]})", ConfigurationErrc::wrongType},
           Case{R"({"providerConfiguration":{"clientToken":"not base64!"}})", ConfigurationErrc::invalidBase64},
           Case{R"({"providerConfiguration":{"connectorData":"AAE"}})", ConfigurationErrc::invalidBase64},
           Case{R"({"providerBundleIdentifier":"com.other"})", ConfigurationErrc::unknownProvider},
       }) {
    const auto decoded = configurationFromJson(json::parse(c.text));
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), make_error_code(c.error)) << c.text;
  }
  // An empty object is valid: every field takes its default, and enabled defaults to true.
  const auto defaults = configurationFromJson(json::object());
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->enabled);
}

// ping -c1 198.51.100.7 from 100.64.0.2: IPv4 header, ICMP echo request, 4 bytes of data.
const Bytes kEchoRequest = {0x45, 0x00, 0x00, 0x20, 0x12, 0x34, 0x40, 0x00, 0x40, 0x01, 0x00, 0x00, 100, 64, 0, 2,
                            198,  51,   100,  7,    0x08, 0x00, 0x00, 0x00, 0xab, 0xcd, 0x00, 0x01, 'p', 'i', 'n', 'g'};

// Fills in the IPv4 header checksum (bytes 10 and 11, over the 20-byte header) and the ICMP
// checksum (bytes 22 and 23, over everything after the header). Each field is zeroed before
// summing, as the Internet checksum requires, and stored high byte first.
Bytes withChecksums(Bytes packet) {
  packet[10] = packet[11] = 0;
  const auto ip = internetChecksum(ByteView(packet).first(20));
  packet[10] = static_cast<std::uint8_t>(ip >> 8);
  packet[11] = static_cast<std::uint8_t>(ip);
  packet[22] = packet[23] = 0;
  const auto icmp = internetChecksum(ByteView(packet).subspan(20));
  packet[22] = static_cast<std::uint8_t>(icmp >> 8);
  packet[23] = static_cast<std::uint8_t>(icmp);
  return packet;
}

TEST(IcmpEcho, AnswersAnEchoRequestWithValidChecksums) {
  const auto reply = echoReplyFor(withChecksums(kEchoRequest));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Bytes(reply->begin() + 12, reply->begin() + 16), (Bytes{198, 51, 100, 7}));
  EXPECT_EQ(Bytes(reply->begin() + 16, reply->begin() + 20), (Bytes{100, 64, 0, 2}));
  EXPECT_EQ((*reply)[20], 0);                                          // echo reply
  // Identifier, sequence number and data, everything after the ICMP checksum, are copied
  // unchanged.
  EXPECT_EQ(Bytes(reply->begin() + 24, reply->end()), Bytes(kEchoRequest.begin() + 24, kEchoRequest.end()));
  EXPECT_EQ(internetChecksum(ByteView(*reply).first(20)), 0);         // a valid header sums to zero
  EXPECT_EQ(internetChecksum(ByteView(*reply).subspan(20)), 0);
}

TEST(IcmpEcho, IgnoresEverythingElse) {
  // Each variant changes one field of the request: type 0 makes it an echo reply, and protocol 17
  // is UDP.
  auto notEcho = kEchoRequest;
  notEcho[20] = 0;
  auto udp = kEchoRequest;
  udp[9] = 17;
  auto fragment = kEchoRequest;
  // 0x4008 in bytes 6 and 7 keeps the don't-fragment flag and sets a fragment offset of 8 units of
  // 8 bytes.
  fragment[7] = 8;
  auto longerThanPacket = kEchoRequest;
  // A total length of 0x40 declares 64 bytes, but the packet holds 32.
  longerThanPacket[3] = 0x40;
  auto shortHeader = kEchoRequest;
  // A header length of 4 words is 16 bytes, below the 20-byte IPv4 minimum.
  shortHeader[0] = 0x44;
  // The 24-byte copy keeps the total length of 32, so it is shorter than it declares; the empty
  // packet has no header at all.
  for (const auto& packet : {notEcho, udp, fragment, longerThanPacket, shortHeader, Bytes(kEchoRequest.begin(), kEchoRequest.begin() + 24), Bytes{}}) {
    EXPECT_FALSE(echoReplyFor(packet));
  }
}

TEST(DaemonOptionsParsing, FlagsEnvironmentAndErrors) {
  std::string error;
  // Environment entries are NAME=value strings; stateDirectory comes only from the environment
  // here, and socketPath is given both ways.
  auto options = parseDaemonOptions({"--socket", "/tmp/s", "--socket-mode", "0666", "--stand-in-address",
                                     "100.64.0.9/10", "--stand-in-dns", "9.9.9.9,1.1.1.1"},
                                    {"VELUN_STATE_DIR=/tmp/state", "VELUN_CONTROL_SOCKET=/tmp/env"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->stateDirectory, "/tmp/state");
  EXPECT_EQ(options->socketPath, "/tmp/s");  // the flag wins
  EXPECT_EQ(options->socketMode, 0666u);
  EXPECT_EQ(options->standIn.address.toString(), "100.64.0.9/10");
  EXPECT_EQ(options->standIn.dnsServers.size(), 2u);
  // Refused in turn: an unknown flag, a flag without its value, a mode of 999 with digits that are
  // not octal, an unknown DNS backend, a /0 prefix, an empty entry after the comma, a zero
  // timeout, a 21-character interface name over the limit of 15, a negative delay and 2147483648,
  // one past the int32 maximum.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--bogus", "1"},
                                                               {"--socket"},
                                                               {"--socket-mode", "999"},
                                                               {"--dns-backend", "carrier-pigeon"},
                                                               {"--stand-in-address", "0.0.0.0/0"},
                                                               {"--stand-in-dns", "8.8.8.8,"},
                                                               {"--request-timeout-ms", "0"},
                                                               {"--tun-name", "a-name-longer-than-15"},
                                                               {"--retry-delay-ms", "-5"},
                                                               {"--packet-counter-start", "2147483648"}}) {
    EXPECT_FALSE(parseDaemonOptions(bad, {}, error)) << bad[0];
  }
}

TEST(DaemonSettingsCoding, RoundTripsAndRefusesEverythingElse) {
  const DaemonSettings settings{true, false, true};
  // encode then decode must give back an equal value.
  EXPECT_EQ(decodeDaemonSettings(encodeDaemonSettings(settings)).value(), settings);
  // Only version is required; missing settings take their defaults.
  EXPECT_EQ(decodeDaemonSettings(R"({"version":1})").value(), DaemonSettings{});
  // Refused: empty text, a non-object, a missing or other version, a version given as a string,
  // non-boolean values and unknown keys such as killSwitch.
  for (const char* bad : {"", "[]", "{}", R"({"version":2})", R"({"version":1,"lockdown":1})",
                          R"({"version":1,"lockdown":"true"})", R"({"version":1,"killSwitch":true})",
                          R"({"version":"1"})"}) {
    EXPECT_FALSE(decodeDaemonSettings(bad)) << bad;
  }
}

TEST(DaemonSettingsCoding, AChangeIsAllOrNothing) {
  DaemonSettings settings;
  // An empty string means the change was applied; any other string is the reason it was refused.
  EXPECT_EQ(applySettingsChange(settings, {{"lockdown", true}, {"autoConnect", true}}), "");
  EXPECT_EQ(settings, (DaemonSettings{true, false, true}));
  // allowLocalNetwork is valid on its own, but lockdown in the same change is not, so neither is
  // applied, as the last check confirms.
  EXPECT_EQ(applySettingsChange(settings, {{"allowLocalNetwork", true}, {"lockdown", "no"}}),
            "lockdown wants true or false");
  EXPECT_EQ(applySettingsChange(settings, {{"bogus", true}}), "unknown setting bogus");
  // A change that is not an object is refused as well.
  EXPECT_NE(applySettingsChange(settings, nlohmann::json::array()), "");
  EXPECT_EQ(settings, (DaemonSettings{true, false, true})) << "a refused change changes nothing";
}

}  // namespace
}  // namespace velun::daemon
