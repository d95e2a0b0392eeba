/*
 * Finds the generated test PKI and reads files from it. directory() runs the generation script
 * once per process. path, readBytes, readText and certificate build on it in that order and throw
 * when the directory is unavailable or a file is missing or unreadable.
 */
#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace velun::testing {

const std::filesystem::path& TestPki::directory() {
  static std::filesystem::path dir;
  static std::once_flag once;
  std::call_once(once, [] {
    // The script and the target directory both come from build-time macros and are single-quoted
    // for the shell.
    const std::string command = std::string("'") + VELUN_MAKE_TEST_PKI + "' '" + VELUN_TEST_PKI_DIR + "'";
    // The lambda returns normally even when the script fails, so call_once does not run it again:
    // dir stays empty and path() throws on every later call.
    if (std::system(command.c_str()) == 0) dir = VELUN_TEST_PKI_DIR;
  });
  return dir;
}

std::filesystem::path TestPki::path(std::string_view name) {
  if (directory().empty()) throw std::runtime_error("the test PKI could not be made");
  return directory() / std::string(name);
}

Bytes TestPki::readBytes(std::string_view name) {
  std::ifstream in(path(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing test PKI file " + std::string(name));
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TestPki::readText(std::string_view name) {
  const Bytes bytes = readBytes(name);
  return std::string(bytes.begin(), bytes.end());
}

Certificate TestPki::certificate(std::string_view name) {
  const std::string base(name);
  std::optional<Certificate> certificate;
  // The DER file wins; otherwise the PEM file of the same name is read, and readBytes throws if
  // that is missing too.
  if (std::filesystem::exists(path(base + ".cert.der"))) {
    certificate = Certificate::fromDer(readBytes(base + ".cert.der"));
  } else {
    certificate = Certificate::fromPem(readText(base + ".cert.pem"));
  }
  // Covers a file that exists but does not parse as a certificate.
  if (!certificate) throw std::runtime_error("unreadable test certificate " + base);
  return *certificate;
}

}  // namespace velun::testing
