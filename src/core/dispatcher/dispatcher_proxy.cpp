/*
 * Converts a dispatcher proxy between its struct and a binary record of four flag bytes followed
 * by four length-prefixed fields. It also checks host names and header values before they go into
 * a request. FieldCursor hands out the fields in order and stops at the first one that does not
 * fit. decode and encode mirror each other, and the hex functions wrap them.
 */
#include "core/dispatcher/dispatcher_proxy.hpp"

#include <algorithm>

#include "core/crypto/byte_order.hpp"
#include "core/crypto/converter.hpp"
#include "core/dispatcher/dispatcher_error.hpp"

namespace velun {
namespace {

// Reads length-prefixed fields front to back; every read checks the bytes left first.
class FieldCursor {
 public:
  explicit FieldCursor(ByteView bytes) : rest_(bytes) {}

  // On a failed read the cursor may already be past the length prefix; decode stops at the first
  // nullopt, so that position is never used again.
  std::optional<ByteView> next() {
    if (rest_.size() < DispatcherProxy::LENGTH_SIZE) return std::nullopt;
    const std::size_t length = byte_order::loadBigEndian16(rest_.first<DispatcherProxy::LENGTH_SIZE>());
    rest_ = rest_.subspan(DispatcherProxy::LENGTH_SIZE);
    // With rest holding 00 05 'a' 'b', the length 5 exceeds the 2 bytes left, giving nullopt.
    if (rest_.size() < length) return std::nullopt;
    const ByteView field = rest_.first(length);
    rest_ = rest_.subspan(length);
    return field;
  }

 private:
  ByteView rest_;
};

std::string text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

void appendField(Bytes& out, ByteView field) {
  std::uint8_t length[DispatcherProxy::LENGTH_SIZE];
  byte_order::storeBigEndian16(length, static_cast<std::uint16_t>(field.size()));
  out.insert(out.end(), std::begin(length), std::end(length));
  out.insert(out.end(), field.begin(), field.end());
}

bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<DispatcherProxy> DispatcherProxy::decode(ByteView record) {
  if (record.size() < FLAGS_SIZE) return DispatcherErrc::recordTooShort;
  DispatcherProxy proxy;
  // The flags are read before the version check, so a record of another version still yields its
  // flags.
  proxy.freeUsers = record[1] != 0;
  proxy.payingUsers = record[2] != 0;
  proxy.dummy = record[3] != 0;
  // A record of another version is not an error: it returns its flags with empty strings and no
  // key.
  if (record[0] != FORMAT_VERSION) return proxy;

  FieldCursor cursor(record.subspan(FLAGS_SIZE));
  const std::optional<ByteView> hostname = cursor.next();
  // Each field is read only if the one before it succeeded, so testing the key alone covers all
  // four fields.
  const std::optional<ByteView> ipv4 = hostname ? cursor.next() : std::nullopt;
  const std::optional<ByteView> cookie = ipv4 ? cursor.next() : std::nullopt;
  const std::optional<ByteView> key = cookie ? cursor.next() : std::nullopt;
  if (!key) return DispatcherErrc::recordTruncated;
  proxy.hostname = text(*hostname);
  proxy.ipv4 = text(*ipv4);
  proxy.cookie = text(*cookie);
  // An empty key field means no key at all; otherwise the key is built from the field's bytes.
  if (!key->empty()) proxy.publicKey.emplace(*key);
  return proxy;
}

Result<DispatcherProxy> DispatcherProxy::fromHex(std::string_view hex) {
  const std::optional<Bytes> bytes = Converter::parseHex(hex);
  // The hex conversion drops a trailing odd digit; a record never has one.
  if (!bytes || hex.size() % 2 != 0) return DispatcherErrc::notHexText;
  return decode(*bytes);
}

Result<Bytes> DispatcherProxy::encode() const {
  const ByteView key = publicKey ? ByteView(publicKey->publicKeyData()) : ByteView();
  // All four sizes are checked before anything is written, so a failure never leaves a partial
  // record.
  for (const std::size_t size : {hostname.size(), ipv4.size(), cookie.size(), key.size()}) {
    if (size > MAX_FIELD_SIZE) return DispatcherErrc::fieldTooLong;
  }
  // Each bool becomes the byte 0 or 1.
  Bytes out{FORMAT_VERSION, static_cast<std::uint8_t>(freeUsers), static_cast<std::uint8_t>(payingUsers),
            static_cast<std::uint8_t>(dummy)};
  appendField(out, asBytes(hostname));
  appendField(out, asBytes(ipv4));
  appendField(out, asBytes(cookie));
  appendField(out, key);
  return out;
}

Result<std::string> DispatcherProxy::toHex() const {
  Result<Bytes> bytes = encode();
  if (!bytes) return bytes.error();
  return Converter::bytesToHex(ByteView(*bytes));
}

bool isSafeHostname(std::string_view hostname) {
  constexpr std::size_t MAX_HOSTNAME = 253;
  constexpr std::size_t MAX_LABEL = 63;
  if (hostname.empty() || hostname.size() > MAX_HOSTNAME) return false;
  std::size_t label = 0;
  for (const char c : hostname) {
    if (c == '.') {
      // A dot with an empty label refuses a leading dot or two dots in a row, as in "a..b"; a
      // trailing dot, as in "a.b.", passes.
      if (label == 0) return false;
      label = 0;
    } else if (!isLabelCharacter(c) || ++label > MAX_LABEL) {
      return false;
    }
  }
  return true;
}

bool isSafeHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 (including NUL, tab, CR and LF) and DEL are refused; bytes 0x80 and above
    // pass.
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace velun
