#pragma once
// Switches that make the reference relay misbehave on purpose, so that tests can
// watch the client's checks and time-outs. All off by default, except the repeats a
// relay on a lossy network sends.
#include <optional>

#include "core/records/server_hello_reply_code.hpp"

namespace velun::reference {

struct EntryFaults {
  // The entry server hello's signature does not verify with the connector's key.
  bool wrongSignature = false;
  // The entry server hello carries this code (the rest of it stays well formed).
  std::optional<ServerHelloReplyCode> replyCode;
  // Reads everything, answers nothing (UDP and WebSocket).
  bool silent = false;
  // The exit relay's fragments leave in the opposite order.
  bool reverseFragments = false;
  // The relay's first transmission of this datagram is lost (its repeat, if any,
  // still goes); later handshakes, a client's retry among them, are not touched.
  enum class Drop { none, entryServerHello, firstFragment, secondFragment };
  Drop dropOnce = Drop::none;
  // Repeat the entry server hello and the first fragment once each, as datagrams
  // duplicated by the network would arrive.
  bool resendDuplicates = true;
  // A binary message goes to the WebSocket client before its server hello.
  bool binaryBeforeWssReply = false;
};

struct ExitFaults {
  // The exit server hello's signature does not verify with the certificate's key.
  bool wrongSignature = false;
  // The exit server hello carries the certificate of a leaf from another CA.
  bool foreignCertificate = false;
  // A complete, signed exit server hello that carries this code.
  std::optional<ServerHelloReplyCode> replyCode;
  // Exit hellos get no answer.
  bool silent = false;
};

struct RelayFaults {
  EntryFaults entry;
  ExitFaults exit;
};

}  // namespace velun::reference
