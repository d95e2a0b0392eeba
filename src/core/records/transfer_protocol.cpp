/*
 * Maps each TransferProtocol to its raw text and back through one shared table.
 */
#include "core/records/transfer_protocol.hpp"

#include <array>
#include <utility>

namespace velun {
namespace {

constexpr std::array<std::pair<TransferProtocol, std::string_view>, 7> RAW_VALUES{{
    {TransferProtocol::TCP, "TCP"},
    {TransferProtocol::UDP, "UDP"},
    {TransferProtocol::HTTP, "HTTP"},
    {TransferProtocol::HTTPS, "HTTPS"},
    {TransferProtocol::SSL, "SSL"},
    {TransferProtocol::WSS, "WSS"},
    {TransferProtocol::WSS_UDP, "WSS_UDP"},
}};

}  // namespace

std::string_view rawValue(TransferProtocol protocol) {
  for (const auto& [value, raw] : RAW_VALUES) {
    if (value == protocol) return raw;
  }
  // An empty view for a protocol that has no entry in RAW_VALUES.
  return {};
}

std::optional<TransferProtocol> transferProtocolFromRaw(std::string_view raw) {
  for (const auto& [value, text] : RAW_VALUES) {
    // Matching is exact, so "tcp" or "WSS-UDP" gives none.
    if (text == raw) return value;
  }
  return std::nullopt;
}

}  // namespace velun
