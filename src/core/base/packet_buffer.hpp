#pragma once
// Storage for packets that is written before it is read: not zero-filled, so that
// the pages of a large batch buffer become resident only once traffic fills them.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/base/bytes.hpp"

namespace velun {

class PacketBuffer {
 public:
  explicit PacketBuffer(std::size_t size) : data_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  MutableByteView view() { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

}  // namespace velun
