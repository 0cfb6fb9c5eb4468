// Device buffers for host runs: the elements end (or start) on an inaccessible
// guard page, so a kernel that reads or writes past them faults at once.
// A reserved buffer holds only address space; windows of it are opened for
// the elements a test lets the kernel touch, so counts near 2^31 cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halvern::cuda_host {

// The bits of a float, for exact comparisons (NaN payloads, signed zeros).
inline std::uint32_t float_bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

class GuardedRegion {
 public:
  enum class Align { kEnd, kStart };
  // `bytes` of data between guard pages; all of it accessible unless `reserve_only`.
  GuardedRegion(std::size_t bytes, Align align, bool reserve_only);
  ~GuardedRegion();
  GuardedRegion(GuardedRegion&& other) noexcept
      : base_(other.base_), mapped_(other.mapped_), data_(other.data_), bytes_(other.bytes_) {
    other.base_ = nullptr;
  }
  GuardedRegion& operator=(GuardedRegion&&) = delete;

  unsigned char* data() const { return data_; }
  // Makes the pages that hold data bytes [offset, offset + length) accessible.
  void open(std::size_t offset, std::size_t length);

 private:
  unsigned char* base_ = nullptr;
  std::size_t mapped_ = 0;
  unsigned char* data_ = nullptr;
  std::size_t bytes_ = 0;
};

template <class T>
class DeviceBuffer {
 public:
  // `count` accessible elements, filled with `fill` bytes (never zero by chance).
  explicit DeviceBuffer(std::size_t count, GuardedRegion::Align align = GuardedRegion::Align::kEnd,
                        unsigned char fill = 0xA5)
      : region_(count * sizeof(T), align, false), count_(count) {
    std::memset(region_.data(), fill, count * sizeof(T));
  }
  T* data() const { return reinterpret_cast<T*>(region_.data()); }
  std::size_t size() const { return count_; }
  T& operator[](std::size_t i) const { return data()[i]; }

 private:
  GuardedRegion region_;
  std::size_t count_;
};

template <class T>
class ReservedBuffer {
 public:
  explicit ReservedBuffer(std::size_t count) : region_(count * sizeof(T), GuardedRegion::Align::kEnd, true) {}
  // Opens elements [first, first + count) and fills them with `fill` bytes.
  void open(std::size_t first, std::size_t count, unsigned char fill = 0xA5) {
    region_.open(first * sizeof(T), count * sizeof(T));
    std::memset(data() + first, fill, count * sizeof(T));
  }
  T* data() const { return reinterpret_cast<T*>(region_.data()); }
  T& operator[](std::size_t i) const { return data()[i]; }

 private:
  GuardedRegion region_;
};

}  // namespace halvern::cuda_host
