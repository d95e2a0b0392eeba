// OpenSSL 3 still routes RAND_bytes through a replaced RAND_METHOD; the call that
// installs one is deprecated, so this file alone keeps the deprecated declarations.
#undef OPENSSL_NO_DEPRECATED
#include "support/failing_random.hpp"

#include <openssl/rand.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace velun::testing {
namespace {

int refuse(unsigned char*, int) { return 0; }
int status() { return 0; }

const RAND_METHOD kFailing = {nullptr, refuse, nullptr, nullptr, refuse, status};

}  // namespace

FailingRandomGenerator::FailingRandomGenerator() { RAND_set_rand_method(&kFailing); }

FailingRandomGenerator::~FailingRandomGenerator() { RAND_set_rand_method(nullptr); }

}  // namespace velun::testing
