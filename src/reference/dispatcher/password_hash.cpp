/*
 * Hashes and checks account passwords with PBKDF2-HMAC-SHA256. hashPassword draws a 16-byte random
 * salt, derives a 32-byte hash and joins scheme, iteration count, salt hex and hash hex with '$'.
 * verifyPassword splits such a text back into its parts and checks each one. It then derives again
 * with the stored salt and count and compares the result in constant time. Both go through derive,
 * so a text made by one is read the same way by the other.
 */
#include "reference/dispatcher/password_hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <optional>

#include "core/crypto/converter.hpp"
#include "core/crypto/secure_random.hpp"

namespace velun::reference {
namespace {

constexpr std::string_view SCHEME = "pbkdf2-sha256";
constexpr std::size_t SALT_SIZE = 16;
constexpr std::size_t HASH_SIZE = 32;
// verifyPassword refuses stored counts above this, so a stored record cannot demand a derivation
// of any length.
constexpr int MAX_ITERATIONS = 10000000;

// Empty when OpenSSL reports failure; the sizes are cast to int because the OpenSSL call takes int
// lengths.
std::optional<Bytes> derive(std::string_view password, ByteView salt, int iterations) {
  Bytes out(HASH_SIZE);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string hashPassword(std::string_view password, int iterations) {
  const Bytes salt = SecureRandom::randomBytes(SALT_SIZE);
  const std::optional<Bytes> hash = derive(password, salt, iterations);
  // An empty string marks failure; verifyPassword rejects it because its scheme part is empty.
  if (!hash) return {};
  return std::string(SCHEME) + "$" + std::to_string(iterations) + "$" + Converter::bytesToHex(ByteView(salt)) + "$" +
         Converter::bytesToHex(ByteView(*hash));
}

bool verifyPassword(std::string_view password, std::string_view stored) {
  // Each call returns the text up to the next '$' and removes it and the '$' from stored; with no
  // '$' left it returns the rest and leaves stored empty.
  const auto take = [&stored]() {
    const std::size_t end = stored.find('$');
    const std::string_view part = stored.substr(0, end);
    stored = end == std::string_view::npos ? std::string_view() : stored.substr(end + 1);
    return part;
  };
  const std::string_view scheme = take();
  const std::string_view iterationsText = take();
  const std::string_view saltHex = take();
  // The remainder after three fields, further '$' included, is taken as the hash hex.
  const std::string_view hashHex = stored;
  int iterations = 0;
  // For "pbkdf2-sha256$100000$..." the count is 100000; "12x" stops at 'x', so end falls short of
  // the text's end and the check below fails.
  const auto [end, error] = std::from_chars(iterationsText.data(), iterationsText.data() + iterationsText.size(), iterations);
  if (scheme != SCHEME || error != std::errc() || end != iterationsText.data() + iterationsText.size() ||
      iterations < 1 || iterations > MAX_ITERATIONS) {
    return false;
  }
  const std::optional<Bytes> salt = Converter::parseHex(saltHex);
  const std::optional<Bytes> expected = Converter::parseHex(hashHex);
  // The hash must decode to exactly 32 bytes, since the comparison reads HASH_SIZE bytes of both.
  if (!salt || !expected || expected->size() != HASH_SIZE) return false;
  const std::optional<Bytes> actual = derive(password, *salt, iterations);
  return actual && CRYPTO_memcmp(actual->data(), expected->data(), HASH_SIZE) == 0;
}

}  // namespace velun::reference
