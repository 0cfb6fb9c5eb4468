// The host model of the CUDA built-ins and its launcher: shuffles over partial
// warps and returned lanes yield poison, barrier faults are errors, the thread
// orders differ, buffers end on guard pages.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "halvern/cuda_host/buffers.hpp"
#include "halvern/cuda_host/builtins.hpp"
#include "halvern/cuda_host/launch.hpp"

namespace hc = halvern::cuda_host;

namespace {

using hc::float_bits;
using hc::sized;

TEST(CudaHost, ShuffleFromAMissingOrReturnedLaneYieldsPoison) {
  for (const hc::Launch& order : hc::kOrders) {
    // 7 threads: lanes 3..6 read lanes 7..10, which do not exist.
    std::vector<std::uint32_t> got(7);
    hc::launch(sized(order, 1, 7), [&] {
      const unsigned lane = threadIdx.x;
      got[lane] = float_bits(__shfl_down_sync(0xffffffffu, static_cast<float>(lane), 4));
    });
    for (unsigned lane = 0; lane < 7; ++lane) {
      EXPECT_EQ(got[lane], lane < 3 ? float_bits(static_cast<float>(lane + 4)) : hc::poison_bits(order.seed)) << lane;
    }
    // Lanes 2.. return first; lane 1 reads lane 2.
    std::vector<int> from(2);
    hc::launch(sized(order, 1, 32), [&] {
      if (threadIdx.x >= 2) return;
      from[threadIdx.x] = __shfl_down_sync(0xffffffffu, 100 + static_cast<int>(threadIdx.x), 1);
    });
    EXPECT_EQ(from[0], 101);
    EXPECT_EQ(static_cast<std::uint32_t>(from[1]), hc::poison_bits(order.seed));
  }
}

TEST(CudaHost, ShuffleSemanticsFollowCuda) {
  std::vector<int> down(64), up(64), idx(64), xr(64);
  std::vector<unsigned> ballot(64);
  hc::launch({1, 64}, [&] {
    const int t = static_cast<int>(threadIdx.x);
    down[t] = __shfl_down_sync(0xffffffffu, t, 8, 16);  // no wrap past the 16-lane segment
    up[t] = __shfl_up_sync(0xffffffffu, t, 1);
    idx[t] = __shfl_sync(0xffffffffu, t, 5);
    xr[t] = __shfl_xor_sync(0xffffffffu, t, 1);
    ballot[t] = __ballot_sync(0xffffffffu, t % 3 == 0);
  });
  for (int t = 0; t < 64; ++t) {
    EXPECT_EQ(down[t], t % 16 + 8 < 16 ? t + 8 : t);
    EXPECT_EQ(up[t], t % 32 == 0 ? t : t - 1);
    EXPECT_EQ(idx[t], t - t % 32 + 5);
    EXPECT_EQ(xr[t], t ^ 1);
    EXPECT_EQ(ballot[t], t < 32 ? 0x49249249u : 0x92492492u);
  }
}

TEST(CudaHost, OrdersRunThreadsDifferently) {
  std::vector<std::vector<unsigned>> seen;
  for (const hc::Launch& order : hc::kOrders) {
    std::vector<unsigned> first_steps;
    hc::launch(sized(order, 2, 8), [&] {
      first_steps.push_back(blockIdx.x * 100 + threadIdx.x);
      __syncthreads();
    });
    seen.push_back(first_steps);
  }
  EXPECT_EQ(seen[0], (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 103, 104, 105, 106, 107}));
  EXPECT_EQ(seen[1][0], 7u);
  EXPECT_NE(seen[2], seen[0]);
  EXPECT_NE(seen[2], seen[3]);
}

TEST(CudaHost, OnlyTheChosenBlocksRun) {
  std::vector<unsigned> blocks;
  hc::Launch l{4000000000u, 1};
  l.first_block = 3999999998u;
  hc::launch(l, [&] { blocks.push_back(blockIdx.x + gridDim.x - gridDim.x); });
  EXPECT_EQ(blocks, (std::vector<unsigned>{3999999998u, 3999999999u}));
}

TEST(CudaHost, BarrierAndWarpFaultsAreErrors) {
  // A barrier reached after another thread returned, in either order.
  for (const hc::Launch& order : hc::kOrders) {
    EXPECT_THROW(hc::launch(sized(order, 1, 4),
                            [] {
                              if (threadIdx.x == 2) return;
                              __syncthreads();
                            }),
                 hc::LaunchError);
  }
  // Lanes of one warp that name each other meet at shuffles with different masks.
  for (const hc::Launch& order : hc::kOrders) {
    EXPECT_THROW(hc::launch(sized(order, 1, 3), [] { __shfl_down_sync(threadIdx.x == 0 ? 0x3u : 0x7u, 1.0f, 1); }),
                 hc::LaunchError);
  }
  // A caller left out of its own mask.
  EXPECT_THROW(hc::launch({1, 2}, [] { __shfl_down_sync(0x1u, 1.0f, 1); }), hc::LaunchError);
  // One lane waits at a shuffle for a lane that waits at a barrier.
  EXPECT_THROW(hc::launch({1, 2},
                          [] {
                            if (threadIdx.x == 0) __shfl_down_sync(0x3u, 1.0f, 1);
                            __syncthreads();
                          }),
               hc::LaunchError);
  // The launcher is usable after a fault.
  int ran = 0;
  hc::launch({1, 3}, [&] {
    __syncthreads();
    ++ran;
  });
  EXPECT_EQ(ran, 3);
}

TEST(CudaHost, Float2IntRoundsHalfToEvenSaturatesAndMapsNaNToZero) {
  const std::pair<float, int> cases[] = {{2.5f, 2},       {3.5f, 4},        {-2.5f, -2},      {-0.5f, 0},
                                         {126.5f, 126},   {NAN, 0},         {3e9f, INT_MAX},  {-3e9f, INT_MIN},
                                         {INFINITY, INT_MAX}, {-INFINITY, INT_MIN}, {2147483520.0f, 2147483520}};
  for (auto [in, out] : cases) EXPECT_EQ(__float2int_rn(in), out) << in;
}

TEST(CudaHostDeathTest, BuffersEndOnGuardPages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  hc::DeviceBuffer<float> end_aligned(3);
  EXPECT_DEATH({ volatile float v = end_aligned.data()[3]; (void)v; }, "");
  hc::DeviceBuffer<float> start_aligned(3, hc::GuardedRegion::Align::kStart);
  EXPECT_DEATH({ volatile float v = start_aligned.data()[-1]; (void)v; }, "");
  hc::ReservedBuffer<float> reserved(1u << 30);
  reserved.open((1u << 30) - 4, 4);
  reserved[(1u << 30) - 1] = 1.0f;
  EXPECT_DEATH({ volatile float v = reserved[(1u << 30) - 4096]; (void)v; }, "");
}

}  // namespace
