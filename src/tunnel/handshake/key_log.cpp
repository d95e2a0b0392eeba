/*
 * Appends both session key blocks of a finished handshake, as the two lines built by line(), to
 * the file named by the environment variable. When the variable is unset or empty, nothing is
 * opened. Open and write failures are logged and never reach the caller.
 */
#include "tunnel/handshake/key_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/base/log.hpp"
#include "core/crypto/converter.hpp"

namespace velun {
namespace {

// An absent optional key part is written as "-", so every line keeps all six fields.
std::string hexOr(const std::optional<Bytes>& value) { return value ? Converter::bytesToHex(*value) : "-"; }

std::string line(const char* label, std::int32_t clientId, const VelunSessionKey& key) {
  return std::string(label) + " " + std::to_string(clientId) + " cwm=" + hexOr(key.clientWriteMacKey) +
         " swm=" + hexOr(key.serverWriteMacKey) + " cwe=" + Converter::bytesToHex(key.clientWriteEncryptionKey) +
         " swe=" + Converter::bytesToHex(key.serverWriteEncryptionKey) + " cwi=" + hexOr(key.clientWriteIv) +
         " swi=" + hexOr(key.serverWriteIv) + "\n";
}

}  // namespace

void appendKeyLog(const HandshakeResult& result) {
  const char* path = std::getenv(KEY_LOG_ENVIRONMENT);
  if (path == nullptr || *path == '\0') return;
  // The 0600 mode applies only when open creates the file; O_APPEND puts each write at the current
  // end.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::system("the key log cannot be opened: ", path);
    return;
  }
  // One write per handshake so that concurrent writers never interleave lines.
  const std::string text = line("entry", result.clientId, result.velunSessionKey1) +
                           line("exit", result.clientId, result.velunSessionKey2);
  // A short write is logged, not retried.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    log::system("the key log could not be written: ", path);
  }
  ::close(fd);
}

}  // namespace velun
