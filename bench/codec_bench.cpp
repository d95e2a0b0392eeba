// Packet path throughput for one 1400-byte IP packet, against a raw AES-128-GCM seal
// of the same bytes with a prepared context (the limit of this CPU). The
// allocs_per_packet counter must stay 0: the packet path allocates nothing.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/crypto/obfuscator.hpp"
#include "core/crypto/packet_codec.hpp"
#include "core/crypto/velun_packet_data.hpp"

namespace {

// Count of every call to the global operator new in this process. Only the difference between two
// loads is ever used, so relaxed ordering is enough.
std::atomic<std::size_t> gAllocations{0};

}  // namespace

// Replacing the global operator new makes every C++ heap allocation add to gAllocations. Memory
// taken straight from malloc is not counted. A zero-byte request is raised to 1 so that malloc
// does not hand back null, which this function would turn into bad_alloc.
void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Every operator new here gets its memory from malloc, so both delete forms, the plain one and the
// sized one, must release it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velun {
namespace {

// 1400 is the plaintext size of every benchmark. The 2048-byte buffers leave room beyond it for
// header and tag; in the baseline the ciphertext and tag end at byte 1416.
constexpr std::size_t kIpPacketLength = 1400;
constexpr std::size_t kBufferLength = 2048;
const Bytes kHeaderKey(16, 0x11);
const Bytes kBodyKey(16, 0x22);

// The packet content is fixed from run to run: byte i holds i*31 mod 256. For example, byte 3 is
// 93 and byte 9 is 279-256=23. Byte 0 is then overwritten with 0x45, an IPv4 version and
// header-length byte.
Bytes ipPacket() {
  Bytes packet(kIpPacketLength);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 31);
  packet[0] = 0x45;
  return packet;
}

// Scoped counter. It records gAllocations when built and publishes the counters when destroyed.
// Each benchmark wraps only its timed loop in the counter's scope, so setup and teardown are left
// out. kAvgIterations divides by the iteration count, e.g. 3 allocations over 1000 packets reports
// 0.003. kIsRate divides by elapsed time.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(gAllocations.load()) {}
  ~AllocationCounter() {
    const double allocations = static_cast<double>(gAllocations.load() - start_);
    state_.counters["allocs_per_packet"] =
        benchmark::Counter(allocations, benchmark::Counter::kAvgIterations);
    state_.counters["packets_per_second"] = benchmark::Counter(static_cast<double>(state_.iterations()),
                                                               benchmark::Counter::kIsRate);
    // Only the plaintext bytes are counted, so the byte rates of the baseline and the codec paths
    // compare directly.
    state_.SetBytesProcessed(state_.iterations() * static_cast<std::int64_t>(kIpPacketLength));
  }

 private:
  benchmark::State& state_;
  std::size_t start_;
};

// A fixed 32-byte header is passed to every seal call. Byte 1 carries the data packet type; the
// remaining bytes are zero apart from indices 0 and 4.
std::array<std::uint8_t, 32> dataHeader() {
  std::array<std::uint8_t, 32> header{};
  header[0] = 0x11;
  header[1] = packetTypeByte(PacketType::data);
  header[4] = 7;
  return header;
}

// The key is scheduled once, outside the loop. Each iteration only resets the nonce before
// sealing, which gives the cheapest AES-GCM seal possible on this CPU.
void BM_SealBaseline(benchmark::State& state) {
  const Bytes packet = ipPacket();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, kBodyKey.data(), nullptr, nullptr);
  std::array<std::uint8_t, kBufferLength> out{};
  std::uint8_t nonce[12] = {};
  std::uint32_t number = 0;
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      ++number;
      // The counter's 4 bytes are copied into the nonce in host byte order and the other 8 bytes
      // stay zero, so every iteration uses a new nonce until the counter wraps.
      std::memcpy(nonce, &number, sizeof number);
      int written = 0;
      int final = 0;
      // Passing null for the cipher and key keeps the scheduled key and changes only the nonce.
      EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
      EVP_EncryptUpdate(ctx, out.data(), &written, packet.data(), static_cast<int>(packet.size()));
      EVP_EncryptFinal_ex(ctx, out.data() + written, &final);
      // The 16-byte tag is written right after the ciphertext, at offset 1400.
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + packet.size());
      benchmark::DoNotOptimize(out.data());
    }
  }
  // These frees come after the counter's scope has ended.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_SealBaseline);

// The send buffer as the daemon fills it: the TUN read lands at the first item's place.
struct SendBuffer {
  std::array<std::uint8_t, kBufferLength> bytes{};
  ByteView item;
  SendBuffer() {
    const Bytes packet = ipPacket();
    // The packet is placed at FIRST_ITEM_OFFSET so that seal finds the item already where it
    // belongs. item is a view into this object's own array, so a copy of SendBuffer would still
    // point at the original's bytes.
    std::memcpy(bytes.data() + PacketSealer::FIRST_ITEM_OFFSET, packet.data(), packet.size());
    item = ByteView(bytes.data() + PacketSealer::FIRST_ITEM_OFFSET, packet.size());
  }
};

void BM_SendPath(benchmark::State& state) {
  PacketSealer sealer = *PacketSealer::create(kHeaderKey, kBodyKey);
  SendBuffer buffer;
  // The item view and the output buffer share memory here. This is the layout the daemon produces.
  const ByteView items[] = {buffer.item};
  auto header = dataHeader();
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      const Result<std::size_t> length = sealer.seal(header, items, buffer.bytes);
      if (!length) state.SkipWithError("seal failed");
      benchmark::DoNotOptimize(buffer.bytes.data());
    }
  }
}
BENCHMARK(BM_SendPath);

// As BM_SendPath with the IP packet in a buffer of its own, copied into place.
void BM_SendPathCopied(benchmark::State& state) {
  const Bytes packet = ipPacket();
  PacketSealer sealer = *PacketSealer::create(kHeaderKey, kBodyKey);
  // Here the item lies in a separate buffer, so every seal has to copy the 1400 bytes into out.
  const ByteView items[] = {packet};
  std::array<std::uint8_t, kBufferLength> out{};
  auto header = dataHeader();
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      const Result<std::size_t> length = sealer.seal(header, items, out);
      if (!length) state.SkipWithError("seal failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_SendPathCopied);

void BM_SendPathObfuscated(benchmark::State& state) {
  PacketSealer sealer = *PacketSealer::create(std::nullopt, kBodyKey);
  Obfuscator obfuscator = *Obfuscator::create(Bytes(270, 0x5A));
  SendBuffer buffer;
  const ByteView items[] = {buffer.item};
  auto header = dataHeader();
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      const Result<std::size_t> length = sealer.seal(header, items, buffer.bytes);
      if (!length || obfuscator.obfuscateHeaderInPlace(MutableByteView(buffer.bytes.data(), *length))) {
        state.SkipWithError("send failed");
      }
      benchmark::DoNotOptimize(buffer.bytes.data());
    }
  }
}
BENCHMARK(BM_SendPathObfuscated);

// A relay's reply as it arrives: header sealed with the entry key, body with the exit key.
Bytes sealedReply() {
  const Bytes packet = ipPacket();
  PacketSealer sealer = *PacketSealer::create(kHeaderKey, kBodyKey);
  const ByteView items[] = {packet};
  Bytes out(kBufferLength);
  auto header = dataHeader();
  // seal returns the number of bytes written, so after this resize the vector is exactly the
  // datagram.
  out.resize(*sealer.seal(header, items, out));
  return out;
}

void BM_ReceivePath(benchmark::State& state) {
  const Bytes wire = sealedReply();
  // The cipher contexts are created once, so the loop measures only the opening work.
  AesGcm headerKey = *AesGcm::create(kHeaderKey);
  AesGcm bodyKey = *AesGcm::create(kBodyKey);
  std::array<std::uint8_t, kBufferLength> buffer{};
  {
    AllocationCounter counter(state);
    // The sealed bytes are copied in on every iteration because opening works in place. Without
    // the copy, each pass would open the previous pass's output instead of the original datagram.
    for (auto _ : state) {
      // A datagram arrives in the receive buffer, then is opened in place.
      std::memcpy(buffer.data(), wire.data(), wire.size());
      const MutableByteView packet(buffer.data(), wire.size());
      // A true result from openHeaderInPlace means the header did not open.
      if (openHeaderInPlace(headerKey, packet)) state.SkipWithError("header open failed");
      const Result<std::size_t> length = openBodyInPlace(bodyKey, packet);
      if (!length) state.SkipWithError("body open failed");
      // The item parse is limited to the plaintext length that openBodyInPlace returned.
      const PayloadItems items = packet_layout::payloadItems(packet.first(*length));
      // Exactly one item of 1400 bytes proves the packet came through whole.
      if (items.count != 1 || items.items[0].size() != kIpPacketLength) state.SkipWithError("bad items");
      benchmark::DoNotOptimize(items);
    }
  }
}
BENCHMARK(BM_ReceivePath);

}  // namespace
}  // namespace velun

BENCHMARK_MAIN();
