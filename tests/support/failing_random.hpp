#pragma once
// While alive, OpenSSL's random generator fails every request (RAND_bytes returns 0),
// as it would with no entropy source: for tests of what callers do then.
namespace velun::testing {

class FailingRandomGenerator {
 public:
  FailingRandomGenerator();
  ~FailingRandomGenerator();
  FailingRandomGenerator(const FailingRandomGenerator&) = delete;
  FailingRandomGenerator& operator=(const FailingRandomGenerator&) = delete;
};

}  // namespace velun::testing
