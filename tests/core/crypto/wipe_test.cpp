// Secrets are overwritten before their memory goes back to the allocator. This test
// executable replaces operator new and delete to look at every block as it is freed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "core/crypto/ecdh_key_util.hpp"
#include "core/crypto/velun_session_key.hpp"
#include "core/records/client_token_data.hpp"

namespace {

constexpr std::uint8_t kMark = 0xA5;
std::atomic<bool> watching{false};
std::atomic<int> freedWithSecret{0};

bool holdsMark(const void* block) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  const std::size_t size = malloc_usable_size(const_cast<void*>(block));
  std::size_t run = 0;
  for (std::size_t i = 0; i < size; ++i) {
    run = bytes[i] == kMark ? run + 1 : 0;
    if (run == 8) return true;
  }
  return false;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  if (watching.load() && holdsMark(block)) ++freedWithSecret;
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }

namespace velun {
namespace {

const Bytes kSecret(16, kMark);

struct Watch {
  Watch() {
    freedWithSecret = 0;
    watching = true;
  }
  ~Watch() { watching = false; }
};

TEST(Wipe, SessionKeysAndEveryCopyAreWipedWhenTheyGo) {
  const Watch watch;
  {
    VelunSessionKey key(kSecret, kSecret, kSecret, kSecret, kSecret, kSecret);
    VelunSessionKey copy = key;
    VelunSessionKey moved = std::move(copy);
    (void)moved;
  }
  EXPECT_EQ(freedWithSecret.load(), 0);
}

TEST(Wipe, TokenSignatureAndPrivateScalarAreWiped) {
  const Watch watch;
  {
    ClientTokenData token;
    token.signature = std::string(40, static_cast<char>(kMark));
    const ClientTokenData copy = token;
    ECKeyPair pair;
    pair.privateKey = Bytes(145, kMark);
  }
  EXPECT_EQ(freedWithSecret.load(), 0);
}

// The watch itself works: a plain vector holding the mark is seen when freed.
TEST(Wipe, AnUnwipedBufferIsSeen) {
  const Watch watch;
  { const Bytes plain = kSecret; }
  EXPECT_EQ(freedWithSecret.load(), 1);
}

}  // namespace
}  // namespace velun
