// The entry and exit cores joined by the link, driven by a hand-made client with byte
// vectors; time is injected, nothing sleeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/crypto/base64.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/crypto/obfuscator.hpp"
#include "core/crypto/packet_data_asymmetric_key_util.hpp"
#include "core/crypto/secure_random.hpp"
#include "core/trust/certificate_utils.hpp"
#include "reference/relay/core/entry_relay.hpp"
#include "reference/relay/core/exit_relay.hpp"
#include "test_client.hpp"
#include "test_pki.hpp"

namespace velun::reference {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;
using velun::testing::TestPki;
using RC = ServerHelloReplyCode;

// Data after the handshake reaches the exit role, which opens it with its key block.
Bytes dataPacket(std::optional<ByteView> headerKey, ByteView bodyKey, std::int32_t clientId) {
  // Builds a data packet with the header flag set and one 60-byte item. With a header key the
  // header is sealed under it. With nullopt it is left for masking or for plain WebSocket use. The
  // body is sealed under bodyKey.
  VelunPacketData packet = VelunPacketData::outbound(PacketType::data);
  packet.setClientId(clientId);
  packet.setHeaderFlag();
  return DataSymmetricKeyUtil::encryptPacket(headerKey, bodyKey, packet, {Bytes(60, 0x45)}).value();
}

// Records how far runUdp got. Every field from the first step that did not succeed onward stays
// empty, so each test can read off where the handshake stopped.
struct UdpRun {
  Bytes message2;
  std::optional<ServerHelloData> entryHello;
  std::optional<VelunSessionKey> entryKey;
  std::vector<Bytes> afterMessage3;  // every datagram the client got after sending message 3
  std::vector<Bytes> fragments;      // those the client's duplicate rules keep
  std::optional<ServerHelloData> exitHello;
};

// Holds one entry and one exit relay core, rebuilt by start() from entryConfig and exitConfig, so
// tests set configuration and fault switches before calling it. now starts one hour in and only
// moves when a test adds to it.
class RelayCores : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The CA path goes into the process environment once for the suite, so exit certificates from
    // the test PKI verify in the client's checks.
    ASSERT_FALSE(TestPki::directory().empty());
    ::setenv(CertificateUtils::CA_CERT_ENVIRONMENT, TestPki::path("velun-intermediate.cert.der").c_str(), 1);
  }

  void start() {
    // emplace replaces any earlier relays. The fault table relies on this to give each case fresh
    // cores.
    entry.emplace(RsaPrivateKey::fromPem(TestPki::readText("entry-relay.key")).value(), entryConfig);
    // The unrelated leaf certificate is handed to the exit role so that the foreignCertificate
    // switch has something to send.
    ExitIdentity identity{RsaPrivateKey::fromPem(TestPki::readText("exit-relay.key")).value(),
                          TestPki::certificate("exit-relay"), TestPki::certificate("unrelated-leaf")};
    exit.emplace(std::move(identity), exitConfig);
  }

  // Link frames go to the exit role and its answers back, until only client-bound
  // actions are left.
  std::vector<EntryAction> pump(EntryActions actions) {
    std::vector<EntryAction> toClient;
    // An index loop is used because actions grows while it is walked: inserting at the end can
    // reallocate, and the appended replies are handled in the same pass until none are link
    // frames.
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (auto* frame = std::get_if<SendLinkFrame>(&actions[i])) {
        // Every frame bound for the exit is kept so that tests can count link retries and compare
        // them.
        linkFrames.push_back(frame->frame);
        // The exit's replies go straight back into the entry core. Anything those produce joins
        // the queue.
        for (ExitOutput& reply : exit->onLinkFrame(now, 0, frame->frame)) {
          EntryActions more = entry->onLinkFrame(now, reply.frame);
          actions.insert(actions.end(), more.begin(), more.end());
        }
      } else {
        toClient.push_back(actions[i]);
      }
    }
    return toClient;
  }

  static std::vector<Bytes> datagrams(const std::vector<EntryAction>& actions, const UdpPeer& to) {
    std::vector<Bytes> out;
    for (const auto& action : actions) {
      // Only datagrams addressed to this peer count, so another client's traffic in the same
      // action list is ignored.
      if (const auto* d = std::get_if<SendDatagram>(&action); d && d->to == to) out.push_back(d->bytes);
    }
    return out;
  }

  std::vector<Bytes> send(const UdpPeer& from, ByteView datagram) {
    return datagrams(pump(entry->onDatagram(now, from, datagram)), from);
  }

  // The UDP handshake as the client runs it, as far as the relay lets it go.
  UdpRun runUdp(TestClient& client, const UdpPeer& from) {
    UdpRun run;
    // Message 1 is sealed for the connector key, the public half of the entry relay's key.
    const std::vector<Bytes> replies = send(from, client.message1(connectorKey));
    if (replies.empty()) return run;
    run.message2 = replies.front();
    Result<ServerHelloData> hello = client.openEntryServerHello(run.message2);
    if (!hello) return run;
    run.entryHello = *hello;
    run.entryKey = client.entryKeyFrom(*hello);
    // Message 3 needs both a success code and an entry key block derived from the hello.
    if (hello->replyCode != RC::REPLY_CODE_SUCCESS || !run.entryKey) return run;
    const ByteView headerKey = run.entryKey->clientWriteEncryptionKey;
    // Message 3 carries the exit hello under the client-write key from the entry key block, which
    // doubles as the header key.
    run.afterMessage3 = send(from, client.message3(headerKey, client.exitHello()));
    // Repeats of message 2 and of fragments are filtered by the client's rules, which use message
    // 2's size.
    run.fragments = TestClient::collectFragments(run.message2.size(), run.afterMessage3);
    // The exit hello can only be joined from exactly two fragments.
    if (run.fragments.size() != 2) return run;
    if (Result<ServerHelloData> exitHello = TestClient::joinFragments(headerKey, run.fragments)) run.exitHello = *exitHello;
    return run;
  }

  PublicKey connectorKey{TestPki::readBytes("entry-relay.pub.der")};
  EntryConfig entryConfig;
  ExitConfig exitConfig;
  std::optional<EntryRelay> entry;
  std::optional<ExitRelay> exit;
  // Timers are driven by adding to this value. Deadlines are compared against it.
  RelayTime now = RelayTime(std::chrono::hours(1));
  UdpPeer peer{"127.0.0.1", 40000};
  std::vector<Bytes> linkFrames;
};

TEST_F(RelayCores, UdpHandshakeBothSidesDeriveTheClientsKeyBlocks) {
  // These exit settings must come back unchanged in the exit hello the client opens.
  exitConfig.countryCode = "US";
  exitConfig.regionCode = 1;
  exitConfig.exitRelays = {{"US", 1}, {"DE", 2}};
  exitConfig.enforceSwitchConnection = true;
  start();
  TestClient client;
  const UdpRun run = runUdp(client, peer);

  ASSERT_TRUE(run.entryHello);
  // Bit 0 of message 2's first byte is set.
  EXPECT_EQ(run.message2[0] & 1, 1);
  EXPECT_EQ(run.entryHello->replyCode, RC::REPLY_CODE_SUCCESS);
  EXPECT_TRUE(TestClient::entrySignatureValid(*run.entryHello, connectorKey));
  ASSERT_TRUE(run.exitHello);
  EXPECT_EQ(run.exitHello->replyCode, RC::REPLY_CODE_SUCCESS);
  EXPECT_TRUE(TestClient::exitCertificateAndSignatureValid(*run.exitHello));
  EXPECT_EQ(run.exitHello->certificate->der(), TestPki::readBytes("exit-relay.cert.der"));
  EXPECT_EQ(run.exitHello->countryCode, "US");
  ASSERT_EQ(run.exitHello->exitRelays.size(), 2u);
  EXPECT_EQ(run.exitHello->exitRelays[1].countryCode, "DE");
  EXPECT_TRUE(run.exitHello->enforceSwitchConnectionEveryFewMinutes);

  // Both relay roles hold exactly the client's key blocks.
  ASSERT_EQ(entry->records().handshakes.size(), 1u);
  ASSERT_EQ(exit->records().handshakes.size(), 1u);
  const EntryHandshake& entrySide = entry->records().handshakes.back();
  const ExitHandshake& exitSide = exit->records().handshakes.back();
  // The records give each role's derived keys, which must equal what the client derived from the
  // two hellos.
  EXPECT_EQ(entrySide.entryKey, *run.entryKey);
  EXPECT_EQ(exitSide.exitKey, client.exitKeyFrom(*run.exitHello).value());
  EXPECT_EQ(exitSide.clientId, run.exitHello->clientId);
  EXPECT_EQ(entrySide.clientId, run.exitHello->clientId);
  EXPECT_EQ(*entry->records().lastClientHello, client.entryHello());
  EXPECT_EQ(exit->records().lastExitHello->clientHelloData.publicKey, client.exitPair.publicKey);
}

TEST_F(RelayCores, RepeatsArriveWhereTheClientsDuplicateRulesDropThem) {
  start();
  TestClient client;
  const UdpRun run = runUdp(client, peer);
  ASSERT_TRUE(run.exitHello);
  // message 2 again, first fragment, first fragment again, second fragment
  ASSERT_EQ(run.afterMessage3.size(), 4u);
  EXPECT_EQ(run.afterMessage3[0], run.message2);
  EXPECT_EQ(run.afterMessage3[1], run.afterMessage3[2]);
  EXPECT_EQ(run.fragments[0], run.afterMessage3[1]);
  EXPECT_EQ(run.fragments[1], run.afterMessage3[3]);
  // One resend of the entry server hello and one of the first fragment account for the two extra
  // datagrams.
  EXPECT_EQ(entry->counters().entryServerHelloResends, 1u);
  EXPECT_EQ(entry->counters().fragmentResends, 1u);
}

// set edits the fault switches before start() runs. check then judges the run the way the client
// would.
struct FaultCase {
  const char* name;
  std::function<void(EntryFaults&, ExitFaults&)> set;
  std::function<void(const UdpRun&, const TestClient&, const PublicKey& connectorKey)> check;
};

TEST_F(RelayCores, FaultSwitchesReachTheClientAsItsChecksSeeThem) {
  // Each case builds fresh relays and a fresh client, so switches from one case cannot leak into
  // the next.
  const FaultCase cases[] = {
      {"wrong entry signature", [](EntryFaults& e, ExitFaults&) { e.wrongSignature = true; },
       [](const UdpRun& run, const TestClient&, const PublicKey& key) {
         ASSERT_TRUE(run.entryHello);
         EXPECT_FALSE(TestClient::entrySignatureValid(*run.entryHello, key));
       }},
      {"entry reply code", [](EntryFaults& e, ExitFaults&) { e.replyCode = RC::REPLY_CODE_TOKEN_EXPIRED; },
       [](const UdpRun& run, const TestClient&, const PublicKey& key) {
         ASSERT_TRUE(run.entryHello);
         EXPECT_EQ(run.entryHello->replyCode, RC::REPLY_CODE_TOKEN_EXPIRED);
         EXPECT_TRUE(TestClient::entrySignatureValid(*run.entryHello, key));
       }},
      {"exit reply code", [](EntryFaults&, ExitFaults& x) { x.replyCode = RC::REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED; },
       [](const UdpRun& run, const TestClient&, const PublicKey&) {
         ASSERT_TRUE(run.exitHello);
         EXPECT_EQ(run.exitHello->replyCode, RC::REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED);
         EXPECT_TRUE(TestClient::exitCertificateAndSignatureValid(*run.exitHello));
       }},
      {"wrong exit signature", [](EntryFaults&, ExitFaults& x) { x.wrongSignature = true; },
       [](const UdpRun& run, const TestClient&, const PublicKey&) {
         ASSERT_TRUE(run.exitHello);
         // The certificate itself still chains to the test CA, so the failed check can only come
         // from the signature.
         EXPECT_TRUE(CertificateUtils::trustedSigningKey(*run.exitHello->certificate));
         EXPECT_FALSE(TestClient::exitCertificateAndSignatureValid(*run.exitHello));
       }},
      {"certificate of another CA", [](EntryFaults&, ExitFaults& x) { x.foreignCertificate = true; },
       [](const UdpRun& run, const TestClient&, const PublicKey&) {
         ASSERT_TRUE(run.exitHello);
         EXPECT_EQ(run.exitHello->certificate->der(), TestPki::readBytes("unrelated-leaf.cert.der"));
         EXPECT_FALSE(CertificateUtils::trustedSigningKey(*run.exitHello->certificate));
       }},
      {"fragments reversed", [](EntryFaults& e, ExitFaults&) { e.reverseFragments = true; },
       [](const UdpRun& run, const TestClient&, const PublicKey&) {
         // Both fragments arrive, yet in reversed order they do not join.
         EXPECT_EQ(run.fragments.size(), 2u);
         EXPECT_FALSE(run.exitHello);
       }},
      {"first fragment lost, its repeat arrives", [](EntryFaults& e, ExitFaults&) { e.dropOnce = EntryFaults::Drop::firstFragment; },
       [](const UdpRun& run, const TestClient&, const PublicKey&) { EXPECT_TRUE(run.exitHello); }},
      {"first fragment lost, no repeats",
       [](EntryFaults& e, ExitFaults&) {
         e.dropOnce = EntryFaults::Drop::firstFragment;
         e.resendDuplicates = false;
       },
       [](const UdpRun& run, const TestClient&, const PublicKey&) {
         // With the drop and no repeats, only the second fragment reaches the client: there is
         // neither a repeat of message 2 nor of the first fragment.
         EXPECT_EQ(run.afterMessage3.size(), 1u);
         EXPECT_FALSE(run.exitHello);
       }},
      {"second fragment lost", [](EntryFaults& e, ExitFaults&) { e.dropOnce = EntryFaults::Drop::secondFragment; },
       [](const UdpRun& run, const TestClient&, const PublicKey&) {
         // Losing the second fragment is not covered by repeats, so only one fragment is
         // collected.
         EXPECT_EQ(run.fragments.size(), 1u);
         EXPECT_FALSE(run.exitHello);
       }},
      {"silent entry", [](EntryFaults& e, ExitFaults&) { e.silent = true; },
       [](const UdpRun& run, const TestClient&, const PublicKey&) { EXPECT_TRUE(run.message2.empty()); }},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The configs live in the fixture across cases, so both fault sets are reset before each case
    // applies its own.
    entryConfig.faults = {};
    exitConfig.faults = {};
    c.set(entryConfig.faults, exitConfig.faults);
    // start() must come after set so that the cores copy this case's switches.
    start();
    TestClient client;
    c.check(runUdp(client, peer), client, connectorKey);
  }
}

TEST_F(RelayCores, LostEntryServerHelloIsRepeatedOnTheClock) {
  entryConfig.faults.dropOnce = EntryFaults::Drop::entryServerHello;
  start();
  TestClient client;
  EXPECT_TRUE(send(peer, client.message1(connectorKey)).empty());
  // After a dropped hello the entry core schedules the resend exactly one resend delay after
  // receipt.
  ASSERT_EQ(entry->nextDeadline(), now + entryConfig.serverHelloResendDelay);
  // A timer call before the delay has passed, 199 ms here, must send nothing.
  EXPECT_TRUE(datagrams(entry->onTimer(now + 199ms), peer).empty());
  now += entryConfig.serverHelloResendDelay;
  const std::vector<Bytes> repeat = datagrams(entry->onTimer(now), peer);
  ASSERT_EQ(repeat.size(), 1u);
  const ServerHelloData hello = client.openEntryServerHello(repeat.front()).value();
  const VelunSessionKey key = client.entryKeyFrom(hello).value();
  // The repeat went out already: message 3 brings the fragments and no third copy.
  const std::vector<Bytes> after = send(peer, client.message3(key.clientWriteEncryptionKey, client.exitHello()));
  // The three datagrams are the first fragment, its repeat and the second fragment. Message 2 is
  // not sent again because the timer already resent it.
  EXPECT_EQ(after.size(), 3u);
  EXPECT_TRUE(TestClient::joinFragments(key.clientWriteEncryptionKey, TestClient::collectFragments(repeat[0].size(), after)));
}

TEST_F(RelayCores, ExitThatNeverAnswersGetsTheClientCodeSixAfterTheLinkTimeout) {
  exitConfig.faults.silent = true;
  start();
  TestClient client;
  const Bytes message2 = send(peer, client.message1(connectorKey)).at(0);
  const ServerHelloData hello = client.openEntryServerHello(message2).value();
  const Bytes headerKey = *hello.aesForVelunHeader;
  // Moving the clock 10 ms makes message 3 arrive later than message 1, as it would on a real
  // network.
  now += 10ms;
  EXPECT_EQ(send(peer, client.message3(headerKey, client.exitHello())).size(), 1u);  // the repeat of message 2
  // Only the exit hello went over the link, and the silent exit role never answered it.
  EXPECT_EQ(linkFrames.size(), 1u);

  // After one retry interval the same link frame is sent again, and the client gets nothing.
  now += entryConfig.linkRetryInterval;
  EXPECT_TRUE(datagrams(pump(entry->onTimer(now)), peer).empty());
  EXPECT_EQ(linkFrames.size(), 2u);
  EXPECT_EQ(linkFrames[1], linkFrames[0]);

  // When the link timeout passes, the entry core itself answers the client with refusal fragments
  // under the header key.
  now += entryConfig.linkTimeout;
  const std::vector<Bytes> fragments = datagrams(pump(entry->onTimer(now)), peer);
  const Result<ServerHelloData> refusal =
      TestClient::joinFragments(headerKey, TestClient::collectFragments(message2.size(), fragments));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->replyCode, RC::REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED);
  EXPECT_EQ(entry->counters().linkTimeouts, 1u);
  // The refused client's session is removed.
  EXPECT_EQ(entry->sessionCount(), 0u);
}

TEST_F(RelayCores, HellosTheRelayCannotServeGetAReplyCode) {
  exitConfig.countryCode = "DE";
  exitConfig.regionCode = 2;
  // One session slot lets the next part show refusal when the relay is full.
  entryConfig.maxSessions = 1;
  start();

  TestClient noToken;
  // The false argument builds message 1 without the client token, and the relay answers with an
  // authentication refusal.
  const Bytes refusal = send(peer, noToken.message1(connectorKey, false)).at(0);
  EXPECT_EQ(noToken.openEntryServerHello(refusal)->replyCode, RC::REPLY_CODE_TOKEN_AUTHENTICATION_FAILED);
  // A refused first message leaves no session behind.
  EXPECT_EQ(entry->sessionCount(), 0u);

  TestClient wrongPlace;
  const UdpRun run = runUdp(wrongPlace, peer);  // asks for US 1
  ASSERT_TRUE(run.exitHello);
  EXPECT_EQ(run.exitHello->replyCode, RC::REPLY_CODE_SERVER_NOT_AVAILABLE_GIVEN_COUNTRY_REGION);
  EXPECT_EQ(entry->sessionCount(), 0u);  // a refusal ends the client there

  TestClient first;
  TestClient second;
  // The first client takes the only slot. The second, from another port, is refused with its own
  // reply code and counted.
  ASSERT_EQ(send(peer, first.message1(connectorKey)).size(), 1u);
  const Bytes full = send(UdpPeer{"127.0.0.1", 40001}, second.message1(connectorKey)).at(0);
  EXPECT_EQ(second.openEntryServerHello(full)->replyCode, RC::REPLY_CODE_HANDSHAKE_WITH_RELAY_FAILED);
  EXPECT_EQ(entry->counters().sessionsRefused, 1u);
}

TEST_F(RelayCores, MalformedDatagramsAreDroppedWithoutHarm) {
  start();
  TestClient client;
  const Bytes message2 = send(peer, client.message1(connectorKey)).at(0);
  const VelunSessionKey key = client.entryKeyFrom(client.openEntryServerHello(message2).value()).value();

  const Bytes good = client.message1(connectorKey);
  Bytes flipped = client.message3(key.clientWriteEncryptionKey, client.exitHello());
  // Flipping one bit at byte 20 of message 3 must not disturb the session it belongs to.
  flipped[20] ^= 0x40;
  const PublicKey& relayKey = connectorKey;
  // notJson has valid header bytes and a properly sealed body, but the plaintext is not JSON.
  Bytes notJson{0x01, 0x02};
  const Bytes sealedGarbage = PacketDataAsymmetricKeyUtil::sealForPublicKey(relayKey, toBytes("not json"), true).value();
  notJson.insert(notJson.end(), sealedGarbage.begin(), sealedGarbage.end());
  // The garbage covers lengths below the header, random bytes of two sizes, a cut first message, a
  // damaged message 3 and non-JSON content.
  const std::vector<Bytes> garbage = {
      {}, {0x01}, {0x01, 0x02}, SecureRandom::randomBytes(300), SecureRandom::randomBytes(1400),
      Bytes(good.begin(), good.begin() + 280), flipped, notJson,
  };
  // The same garbage arrives from the peer in mid-handshake, from an unknown IPv4 peer and from an
  // IPv6 loopback peer.
  for (const UdpPeer& from : {peer, UdpPeer{"127.0.0.1", 40002}, UdpPeer{"::1", 40000}}) {
    for (const Bytes& datagram : garbage) {
      EXPECT_TRUE(pump(entry->onDatagram(now, from, datagram)).empty()) << datagram.size();
    }
  }
  // Each datagram is counted once per peer: 3 peers × 8 datagrams = 24.
  EXPECT_EQ(entry->counters().malformedDatagrams, 3 * garbage.size());
  // The one real session from message 1 survives all of it.
  EXPECT_EQ(entry->sessionCount(), 1u);
  EXPECT_TRUE(linkFrames.empty());

  // The client that was mid-handshake finishes as if nothing had happened.
  const std::vector<Bytes> after = send(peer, client.message3(key.clientWriteEncryptionKey, client.exitHello()));
  EXPECT_TRUE(TestClient::joinFragments(key.clientWriteEncryptionKey, TestClient::collectFragments(message2.size(), after)));
}

TEST_F(RelayCores, SessionsHaveBoundedLifetimes) {
  start();
  TestClient unfinished;
  // This client stops after message 1, so its session stays in the handshake state.
  ASSERT_EQ(send(peer, unfinished.message1(connectorKey)).size(), 1u);
  TestClient finished;
  const UdpPeer other{"127.0.0.1", 40003};
  ASSERT_TRUE(runUdp(finished, other).exitHello);
  EXPECT_EQ(entry->sessionCount(), 2u);
  EXPECT_EQ(exit->sessionCount(), 1u);

  // Only the unfinished handshake is past the handshake lifetime at this point.
  now += entryConfig.handshakeLifetime;
  pump(entry->onTimer(now));
  EXPECT_EQ(entry->sessionCount(), 1u);
  // The finished session expires after the idle lifetime. Its expiry goes over the link, and pump
  // delivers it to the exit role.
  now += entryConfig.idleLifetime;
  pump(entry->onTimer(now));  // tells the exit role, which forgets the client too
  EXPECT_EQ(entry->sessionCount(), 0u);
  EXPECT_EQ(exit->sessionCount(), 0u);
  EXPECT_EQ(entry->counters().sessionsExpired, 2u);
  // With no sessions left, the entry core has no deadline to report.
  EXPECT_FALSE(entry->nextDeadline());
}

// Over the WebSocket: the URL authenticates, the exit hello is a text message and the
// answer one text message with "a" added.
class RelayCoresWss : public RelayCores {
 protected:
  // The handshake target carries the session token and the client token, uncompressed and
  // base64-encoded, in the URL query.
  std::string target() const {
    return "/velunvpn?sessionToken=U&clientTokenCompressed=false&clientToken=" +
           base64::encode(asBytes(client.token.encode()));
  }

  // Opening the handshake connection produces no actions. The first text message is the exit
  // hello, and pump runs it through the exit role.
  std::vector<EntryAction> handshake(WssConnectionId id) {
    EXPECT_TRUE(EntryRelay::acceptsWssTarget(target()));
    EXPECT_TRUE(entry->onWssOpen(now, id, target()).empty());
    return pump(entry->onWssText(now, id, client.exitHello().encode()));
  }

  // Returns the first text action found, or nullopt when the list has none.
  static std::optional<std::string> textOf(const std::vector<EntryAction>& actions) {
    for (const auto& action : actions) {
      if (const auto* text = std::get_if<SendWssText>(&action)) return text->text;
    }
    return std::nullopt;
  }

  TestClient client;
};

TEST_F(RelayCoresWss, AnswersOneTextWithTheEntryKey) {
  start();
  const auto actions = handshake(7);
  // The only action is the text reply. No datagram or binary message goes with it.
  ASSERT_EQ(actions.size(), 1u);
  const ServerHelloData hello = ServerHelloData::decode(asBytes(textOf(actions).value())).value();
  ASSERT_TRUE(hello.aesForVelunHeader);
  EXPECT_TRUE(TestClient::exitCertificateAndSignatureValid(hello));

  const EntryHandshake& entrySide = entry->records().handshakes.back();
  EXPECT_EQ(entrySide.transport, EntryTransport::wss);
  // On the WebSocket path the entry key block holds only the header key from the hello, used for
  // both directions, and leaves the other four parts empty.
  EXPECT_EQ(entrySide.entryKey, VelunSessionKey(std::nullopt, std::nullopt, *hello.aesForVelunHeader,
                                                *hello.aesForVelunHeader, std::nullopt, std::nullopt));
  EXPECT_EQ(exit->records().handshakes.back().exitKey, client.exitKeyFrom(hello).value());
  EXPECT_EQ(entry->records().lastWssTarget, target());

  // Later texts are not exit hellos.
  EXPECT_TRUE(pump(entry->onWssText(now, 7, client.exitHello().encode())).empty());
  EXPECT_EQ(entry->counters().wssTextsIgnored, 1u);
}

TEST_F(RelayCoresWss, FaultsOnTheWebSocketPath) {
  entryConfig.faults.binaryBeforeWssReply = true;
  exitConfig.faults.replyCode = RC::REPLY_CODE_TOKEN_EXPIRED;
  start();
  const auto actions = handshake(8);
  // With binaryBeforeWssReply set, a binary message comes before the text reply.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<SendWssBinary>(actions[0]));
  // A full hello under another code: the WebSocket client, which ignores the code, can use it.
  const ServerHelloData hello = ServerHelloData::decode(asBytes(textOf(actions).value())).value();
  EXPECT_EQ(hello.replyCode, RC::REPLY_CODE_TOKEN_EXPIRED);
  EXPECT_TRUE(TestClient::exitCertificateAndSignatureValid(hello));
}

TEST_F(RelayCoresWss, RefusedTargetClosesAndSilentEntryAnswersNothing) {
  entryConfig.faults.silent = true;
  start();
  // Token keys without the token: neither a handshake nor a data connection.
  const EntryActions refused = entry->onWssOpen(now, 1, "/velunvpn?sessionToken=U&clientTokenCompressed=false");
  // The refusal is a single CloseWss action.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CloseWss>(refused[0]));
  // A silent entry still takes in the exit hello and counts it, but sends nothing and puts no
  // frame on the link.
  EXPECT_TRUE(handshake(2).empty());
  EXPECT_EQ(entry->counters().exitHellos, 1u);
  EXPECT_TRUE(linkFrames.empty());
}

TEST_F(RelayCores, UdpDataWithSealedOrObfuscatedHeadersReachesTheExit) {
  start();
  TestClient client;
  const UdpRun run = runUdp(client, peer);
  ASSERT_TRUE(run.exitHello);
  const VelunSessionKey exitKey = client.exitKeyFrom(*run.exitHello).value();
  const std::int32_t id = run.exitHello->clientId;

  // A data packet whose header is sealed under the entry header key reaches the exit role and
  // opens there.
  pump(entry->onDatagram(now, peer, dataPacket(run.entryKey->clientWriteEncryptionKey, exitKey.clientWriteEncryptionKey, id)));
  EXPECT_EQ(exit->counters().dataPacketsOpened, 1u);
  // Another client id in a header that opens is not this client's.
  pump(entry->onDatagram(now, peer, dataPacket(run.entryKey->clientWriteEncryptionKey, exitKey.clientWriteEncryptionKey, id + 1)));
  // The second packet's header opens but names another client id, so it goes no further than the
  // entry core.
  EXPECT_EQ(entry->counters().dataPacketsToExit, 1u);

  // A client with obfuscation on says so in its hello (encryptHeader false).
  TestClient obfuscating;
  ClientHelloData hello = obfuscating.entryHello();
  // With encryptHeader false, the relay expects this client's data headers masked rather than
  // sealed.
  hello.encryptHeader = false;
  const UdpPeer other{"127.0.0.1", 40004};
  const Bytes message2 = send(other, obfuscating.message1For(connectorKey, hello)).at(0);
  const VelunSessionKey entryKey = obfuscating.entryKeyFrom(obfuscating.openEntryServerHello(message2).value()).value();
  const std::vector<Bytes> after = send(other, obfuscating.message3(entryKey.clientWriteEncryptionKey, obfuscating.exitHello()));
  const ServerHelloData exitHello =
      TestClient::joinFragments(entryKey.clientWriteEncryptionKey, TestClient::collectFragments(message2.size(), after)).value();
  const Bytes plain = dataPacket(std::nullopt, obfuscating.exitKeyFrom(exitHello)->clientWriteEncryptionKey, exitHello.clientId);
  // The masking is keyed with the connector key's public data. The relay side can undo it with its
  // own key pair.
  const Bytes masked = Obfuscator::create(connectorKey.publicKeyData())->obfuscateHeader(plain).value();
  pump(entry->onDatagram(now, other, masked));
  EXPECT_EQ(exit->counters().dataPacketsOpened, 2u);
}

TEST_F(RelayCoresWss, BinaryMessagesAfterTheHandshakeAreTunnelPacketsWithPlainHeaders) {
  start();
  // Connection 3 has not been opened yet, so this binary message is dropped without any action.
  EXPECT_TRUE(entry->onWssBinary(now, 3, Bytes(64)).empty());  // no such connection
  const ServerHelloData hello = ServerHelloData::decode(asBytes(textOf(handshake(3)).value())).value();
  const Bytes bodyKey = client.exitKeyFrom(hello)->clientWriteEncryptionKey;
  pump(entry->onWssBinary(now, 3, dataPacket(std::nullopt, bodyKey, hello.clientId)));
  pump(entry->onWssBinary(now, 3, dataPacket(std::nullopt, bodyKey, hello.clientId + 1)));
  // 31 bytes cannot hold a data packet, so it is dropped. Only the first packet with the right id
  // reaches the exit role.
  pump(entry->onWssBinary(now, 3, Bytes(31)));
  EXPECT_EQ(entry->counters().dataPacketsToExit, 1u);
  EXPECT_EQ(exit->counters().dataPacketsOpened, 1u);
}

TEST_F(RelayCoresWss, WssUdpClientIsFoundByItsDatagramsAfterTheWebSocketCloses) {
  start();
  const ServerHelloData hello = ServerHelloData::decode(asBytes(textOf(handshake(9)).value())).value();
  // Closing the handshake WebSocket keeps the session, so the client can go on over UDP.
  EXPECT_TRUE(entry->onWssClosed(now, 9).empty());
  EXPECT_EQ(entry->sessionCount(), 1u);
  const VelunSessionKey exitKey = client.exitKeyFrom(hello).value();
  const UdpPeer udpPeer{"127.0.0.1", 41000};
  // The data comes from a peer the entry core has never seen. It is matched to the session because
  // its header opens under the hello's header key.
  pump(entry->onDatagram(now, udpPeer, dataPacket(*hello.aesForVelunHeader, exitKey.clientWriteEncryptionKey, hello.clientId)));
  EXPECT_EQ(entry->counters().dataPacketsToExit, 1u);
  EXPECT_EQ(exit->counters().dataPacketsOpened, 1u);
  // Finding the client this way does not count the datagram as malformed.
  EXPECT_EQ(entry->counters().malformedDatagrams, 0u);
}

}  // namespace
}  // namespace velun::reference
