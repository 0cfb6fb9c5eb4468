// Runs a kernel call on the host: every CUDA thread of a block is an OS thread,
// and exactly one of them runs at a time. A thread runs until it reaches a
// synchronisation point (__syncthreads, a warp shuffle, ballot or __syncwarp)
// or returns; the launcher then picks the next thread in the chosen order.
// Blocks run one after another.
//
// Faults are LaunchErrors: a __syncthreads that some threads reach after
// others of the block returned, warp operations that disagree (mask, kind), a
// caller missing from its own mask, and a block in which no thread can go on.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace halvern::cuda_host {

enum class Order {
  kAscending,   // the lowest runnable thread index first
  kDescending,  // the highest first
  kShuffled,    // a random runnable thread, from `seed`
};

struct Launch {
  unsigned int grid = 1;
  unsigned int block = 1;
  Order order = Order::kAscending;
  std::uint64_t seed = 0;
  // Only blocks [first_block, end_block) run; the kernels' blocks are
  // independent, so the others are left out as if they returned at once.
  unsigned int first_block = 0;
  unsigned int end_block = UINT_MAX;
};

class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bits of the poison that a shuffle from an absent lane yields: it differs
// between seeds (a NaN, +-FLT_MAX, 1.0f), so a kernel that uses it changes its
// result from one order to another.
std::uint32_t poison_bits(std::uint64_t seed);

void launch(const Launch& config, const std::function<void()>& kernel);

// `order` with the given grid and block sizes.
inline Launch sized(Launch order, unsigned int grid, unsigned int block) {
  order.grid = grid;
  order.block = block;
  return order;
}

// The orders every test runs a kernel in.
inline constexpr Launch kOrders[] = {
    {1, 1, Order::kAscending, 0}, {1, 1, Order::kDescending, 1}, {1, 1, Order::kShuffled, 2},
    {1, 1, Order::kShuffled, 3}};

}  // namespace halvern::cuda_host
