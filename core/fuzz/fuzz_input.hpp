// Fields of a fuzzer's input, and the seed writer that lays them out the same
// way. Little-endian, back to back, read from the front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace halvern::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) noexcept : p_(data), left_(size) {}

  std::size_t left() const noexcept { return left_; }

  // A field past the end of the input reads as zero bytes, so that every
  // input still means something.
  template <class T>
  T take() noexcept {
    std::uint64_t v = 0;
    const std::size_t n = sizeof(T) < left_ ? sizeof(T) : left_;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p_[i]} << (8 * i);
    p_ += n;
    left_ -= n;
    return static_cast<T>(v);
  }

  // The next `count` values as a buffer of exactly that size, so that a read
  // past them is caught; the caller has checked count * sizeof(T) <= left().
  template <class T>
  std::vector<T> take_array(std::size_t count) {
    std::vector<T> out(count);
    if (count != 0) std::memcpy(out.data(), p_, count * sizeof(T));
    p_ += count * sizeof(T);
    left_ -= count * sizeof(T);
    return out;
  }

  // Whether `count` values of `size` bytes remain, without overflow.
  bool has(std::size_t count, std::size_t size) const noexcept { return count <= left_ / size; }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

class Seed {
 public:
  template <class T>
  Seed& put(T value) {
    const auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  template <class T>
  Seed& put_array(const std::vector<T>& values) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
    bytes_.insert(bytes_.end(), p, p + values.size() * sizeof(T));
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A failed property ends the run like a memory error does: libFuzzer keeps the
// input that caused it.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
  }
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace halvern::fuzz
