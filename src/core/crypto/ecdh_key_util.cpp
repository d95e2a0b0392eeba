#include "core/crypto/ecdh_key_util.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <cstdio>
#include <string>

#include "core/crypto/base64.hpp"
#include "core/crypto/crypto_error.hpp"
#include "core/crypto/openssl_ptr.hpp"
#include "core/crypto/prf.hpp"

namespace velun {
namespace {

constexpr char kGroup[] = "P-384";

std::error_code fail(CryptoErrc code) {
  ERR_clear_error();
  return code;
}

// Builds an EC key of the P-384 group from a peer's point, or from an own scalar alone
// (the point stored beside it is not needed to agree and is not trusted to match).
ossl::PKey importKey(ByteView point, ByteView scalar) {
  ossl::ParamBuilder builder(OSSL_PARAM_BLD_new());
  ossl::SecureBigNum priv;
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1) {
    return nullptr;
  }
  if (scalar.empty()) {
    if (OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
      return nullptr;
    }
  } else {
    priv.reset(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!priv || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1) return nullptr;
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  const int selection = scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) return nullptr;
  ossl::PKey key(raw);
  ossl::PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check) return nullptr;
  // A peer's point: on the curve and not infinity. P-384 has cofactor 1, so such a
  // point has the full order and the costly n*Q test of the full check adds nothing.
  // An own scalar: inside 1..n-1.
  const int ok = scalar.empty() ? EVP_PKEY_public_check_quick(check.get()) : EVP_PKEY_private_check(check.get());
  if (ok != 1) return nullptr;
  return key;
}

bool isUncompressedPoint(ByteView point) {
  return point.size() == ECDHKeyUtil::POINT_LENGTH && point[0] == 0x04;
}

}  // namespace

const Bytes& ECDHKeyUtil::publicKeyPrefix() {
  static const Bytes prefix = base64::decode(PUBLIC_KEY_PREFIX_BASE64).value();
  return prefix;
}

Result<ECKeyPair> ECDHKeyUtil::generateECKey() {
  ossl::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kGroup));
  if (!key) {
    std::printf("generateECKey error : %s.\n", make_error_code(CryptoErrc::keyGenerationFailed).message().c_str());
    return fail(CryptoErrc::keyGenerationFailed);
  }
  std::uint8_t point[POINT_LENGTH];
  std::size_t pointLength = 0;
  BIGNUM* rawScalar = nullptr;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                      &pointLength) != 1 ||
      !isUncompressedPoint(ByteView(point, pointLength)) ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawScalar) != 1) {
    return fail(CryptoErrc::keyExportFailed);
  }
  const ossl::SecureBigNum scalar(rawScalar);
  ECKeyPair pair;
  pair.publicKey = publicKeyPrefix();
  pair.publicKey.insert(pair.publicKey.end(), point, point + POINT_LENGTH);
  pair.privateKey.assign(point, point + POINT_LENGTH);
  pair.privateKey.resize(PRIVATE_KEY_LENGTH);
  // Scalars with leading zero bytes exist: pad to the full 48 bytes.
  if (BN_bn2binpad(scalar.get(), pair.privateKey.data() + POINT_LENGTH, SCALAR_LENGTH) != SCALAR_LENGTH) {
    return fail(CryptoErrc::keyExportFailed);
  }
  return pair;
}

Result<Bytes> ECDHKeyUtil::computeSharedSecret(ByteView privateKey, ByteView peerPoint) {
  if (privateKey.size() != PRIVATE_KEY_LENGTH || privateKey[0] != 0x04) return CryptoErrc::invalidPrivateKey;
  if (!isUncompressedPoint(peerPoint)) return CryptoErrc::invalidPeerPublicKey;
  const ossl::PKey own = importKey(privateKey.first(POINT_LENGTH), privateKey.subspan(POINT_LENGTH));
  if (!own) return fail(CryptoErrc::invalidPrivateKey);
  const ossl::PKey peer = importKey(peerPoint, {});
  if (!peer) return fail(CryptoErrc::invalidPeerPublicKey);
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  Bytes secret(SHARED_SECRET_LENGTH);
  std::size_t length = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != SHARED_SECRET_LENGTH) {
    return fail(CryptoErrc::keyAgreementFailed);
  }
  return secret;
}

VelunSessionKey ECDHKeyUtil::expandSessionKey(ByteView preMasterSecret, ByteView serverRandom,
                                              ByteView clientRandom) {
  static constexpr std::string_view kMasterSecret = "master secret";
  static constexpr std::string_view kKeyExpansion = "key expansion";
  Bytes master = PRF::compute(preMasterSecret, asBytes(kMasterSecret), concat(serverRandom, clientRandom), 48);
  const Bytes seed = concat(clientRandom, serverRandom);
  // Each key is its own PRF run over the seed and only the key before it: this chain,
  // not one long PRF output, is what the relays compute.
  Bytes keys[6];
  keys[0] = PRF::compute(master, asBytes(kKeyExpansion), seed, VelunSessionKey::KEY_LENGTH);
  for (std::size_t i = 1; i < 6; ++i) {
    keys[i] = PRF::compute(master, asBytes(kKeyExpansion), concat(seed, keys[i - 1]), VelunSessionKey::KEY_LENGTH);
  }
  VelunSessionKey block(keys[0], keys[1], keys[2], keys[3], keys[4], keys[5]);
  wipe(master);
  for (Bytes& key : keys) wipe(key);
  return block;
}

Result<VelunSessionKey> ECDHKeyUtil::generateVelunSessionKey(ByteView privateKey, ByteView peerPublicKey,
                                                             ByteView serverRandom, ByteView clientRandom) {
  Result<Bytes> shared = computeSharedSecret(privateKey, peerPublicKey);
  if (!shared) {
    std::printf("generateVelunSessionKey error: %s\n", shared.error().message().c_str());
    return shared.error();
  }
  VelunSessionKey block = expandSessionKey(*shared, serverRandom, clientRandom);
  wipe(*shared);
  return block;
}

}  // namespace velun
