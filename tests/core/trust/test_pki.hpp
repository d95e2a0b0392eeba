#pragma once
// The test PKI of scripts/make-test-pki.sh, made once per build tree at test time.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/records/certificate.hpp"

namespace velun::testing {

class TestPki {
 public:
  // Runs the script on first use (it is idempotent and safe to run concurrently).
  // Empty when the script failed.
  static const std::filesystem::path& directory();
  static std::filesystem::path path(std::string_view name);

  static Bytes readBytes(std::string_view name);
  static std::string readText(std::string_view name);
  // NAME.cert.der when it exists, else the first certificate of NAME.cert.pem.
  static Certificate certificate(std::string_view name);
  // The leaf and the intermediate of NAME.chain.pem.
  static std::string chainPem(std::string_view name) { return readText(std::string(name) + ".chain.pem"); }
};

}  // namespace velun::testing
