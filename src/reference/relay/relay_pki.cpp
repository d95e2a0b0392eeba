/*
 * Names the relay's key and certificate files and loads them. Any unreadable or unparsable file
 * becomes a std::runtime_error that names the file. inDirectory assigns one fixed file name per
 * field under a directory. useForeignWssCertificate repoints only the two WebSocket fields to
 * other files in that directory.
 */
#include "reference/relay/relay_pki.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velun::reference {
namespace {

Bytes readFile(const std::filesystem::path& file) {
  // Binary mode keeps DER bytes unchanged; the whole file is read into memory.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

RelayPkiFiles RelayPkiFiles::inDirectory(const std::filesystem::path& directory) {
  RelayPkiFiles files;
  files.entryKey = directory / "entry-relay.key";
  files.exitKey = directory / "exit-relay.key";
  files.exitCertificate = directory / "exit-relay.cert.der";
  files.foreignCertificate = directory / "unrelated-leaf.cert.der";
  files.wssChain = directory / "relay-wss.chain.pem";
  files.wssKey = directory / "relay-wss.key";
  return files;
}

void RelayPkiFiles::useForeignWssCertificate(const std::filesystem::path& directory) {
  wssChain = directory / "unrelated-leaf.cert.pem";
  wssKey = directory / "unrelated-leaf.key";
}

RsaPrivateKey loadRsaPrivateKey(const std::filesystem::path& file) {
  const Bytes pem = readFile(file);
  // Views the file's bytes as text without copying them; pem stays alive until fromPem returns.
  std::optional<RsaPrivateKey> key = RsaPrivateKey::fromPem(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
  if (!key) throw std::runtime_error(file.string() + " is not an RSA private key of 2048 bits or more");
  return std::move(*key);
}

Certificate loadCertificate(const std::filesystem::path& file) {
  const Bytes bytes = readFile(file);
  // DER is tried first and PEM only if that fails, so any certificate path may hold either
  // encoding.
  std::optional<Certificate> certificate = Certificate::fromDer(bytes);
  if (!certificate) {
    certificate = Certificate::fromPem(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  if (!certificate) throw std::runtime_error(file.string() + " is not a certificate");
  return std::move(*certificate);
}

ExitIdentity loadExitIdentity(const RelayPkiFiles& files) {
  std::optional<Certificate> foreign;
  // The foreign certificate is optional. An empty or nonexistent path leaves it unset, but an
  // existing file that fails to load still throws.
  if (!files.foreignCertificate.empty() && std::filesystem::exists(files.foreignCertificate)) {
    foreign = loadCertificate(files.foreignCertificate);
  }
  return ExitIdentity{loadRsaPrivateKey(files.exitKey), loadCertificate(files.exitCertificate), std::move(foreign)};
}

}  // namespace velun::reference
