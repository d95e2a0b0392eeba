#pragma once
// The transport a connector offers, coded in JSON by its raw text.
#include <optional>
#include <string_view>

namespace velun {

enum class TransferProtocol { TCP, UDP, HTTP, HTTPS, SSL, WSS, WSS_UDP };

std::string_view rawValue(TransferProtocol protocol);
std::optional<TransferProtocol> transferProtocolFromRaw(std::string_view raw);

}  // namespace velun
