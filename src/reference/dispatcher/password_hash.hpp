#pragma once
// Stored account passwords: PBKDF2-HMAC-SHA256 with a random salt,
//   "pbkdf2-sha256$ITERATIONS$SALT-HEX$HASH-HEX"
#include <string>
#include <string_view>

namespace velun::reference {

inline constexpr int PASSWORD_HASH_ITERATIONS = 100000;

std::string hashPassword(std::string_view password, int iterations = PASSWORD_HASH_ITERATIONS);
// False for a wrong password and for a stored text that is not of the form above.
bool verifyPassword(std::string_view password, std::string_view stored);

}  // namespace velun::reference
