#pragma once
// Where the relay's keys and certificates come from. inDirectory() names the files
// that scripts/make-test-pki.sh writes; each path can be set on its own.
#include <filesystem>

#include "reference/relay/core/exit_relay.hpp"
#include "reference/relay/core/rsa_private_key.hpp"

namespace velun::reference {

struct RelayPkiFiles {
  std::filesystem::path entryKey;            // PEM; its public half is the connector's key
  std::filesystem::path exitKey;             // PEM; the key of exitCertificate
  std::filesystem::path exitCertificate;     // DER or PEM
  std::filesystem::path foreignCertificate;  // DER or PEM, a leaf of another CA; may be empty
  std::filesystem::path wssChain;            // PEM, leaf first
  std::filesystem::path wssKey;              // PEM

  static RelayPkiFiles inDirectory(const std::filesystem::path& directory);
  // The WebSocket endpoint presents a leaf of another CA (clients must refuse it).
  void useForeignWssCertificate(const std::filesystem::path& directory);
};

// Setup: these throw std::runtime_error naming the file that is missing or unusable.
RsaPrivateKey loadRsaPrivateKey(const std::filesystem::path& file);
Certificate loadCertificate(const std::filesystem::path& file);
ExitIdentity loadExitIdentity(const RelayPkiFiles& files);

}  // namespace velun::reference
