// A host model of the CUDA device built-ins that the kernel texts of
// halvern.ksx_gpu_ops use, so each text compiles after this header as C++ and
// runs on the CPU: every CUDA thread of a block is an OS thread, and the
// launcher (launch.hpp) decides which thread runs between synchronisation
// points. Only what the texts may use is modelled: x-dimension indices,
// static shared memory, __syncthreads, warp shuffles, ballots and __syncwarp,
// __float2int_rn, the _rn arithmetic intrinsics, min/max, fabsf and sqrtf.
#pragma once

#include <math.h>

struct uint3 {
  unsigned int x, y, z;
};
struct dim3 {
  unsigned int x, y, z;
};

extern thread_local uint3 threadIdx;
extern thread_local uint3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

#define __global__
#define __device__ static inline
#define __forceinline__
// One variable per kernel shared by the threads of the block being run; blocks
// run one after another.
#define __shared__ static
#define __restrict__ __restrict

void __syncthreads();
void __syncwarp(unsigned int mask = 0xffffffffu);
unsigned int __ballot_sync(unsigned int mask, int predicate);

// A shuffle from a lane that does not exist, has returned or is not named in
// `mask` yields the launch's poison value.
float __shfl_sync(unsigned int mask, float var, int src_lane, int width = 32);
int __shfl_sync(unsigned int mask, int var, int src_lane, int width = 32);
unsigned int __shfl_sync(unsigned int mask, unsigned int var, int src_lane, int width = 32);
float __shfl_down_sync(unsigned int mask, float var, unsigned int delta, int width = 32);
int __shfl_down_sync(unsigned int mask, int var, unsigned int delta, int width = 32);
unsigned int __shfl_down_sync(unsigned int mask, unsigned int var, unsigned int delta, int width = 32);
float __shfl_up_sync(unsigned int mask, float var, unsigned int delta, int width = 32);
int __shfl_up_sync(unsigned int mask, int var, unsigned int delta, int width = 32);
unsigned int __shfl_up_sync(unsigned int mask, unsigned int var, unsigned int delta, int width = 32);
float __shfl_xor_sync(unsigned int mask, float var, int lane_mask, int width = 32);
int __shfl_xor_sync(unsigned int mask, int var, int lane_mask, int width = 32);
unsigned int __shfl_xor_sync(unsigned int mask, unsigned int var, int lane_mask, int width = 32);

// cvt.rni.s32.f32: nearest, ties to even; NaN gives 0; saturates at the int range.
inline int __float2int_rn(float x) {
  if (isnan(x)) return 0;
  if (x >= 2147483648.0f) return 2147483647;
  if (x <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<int>(nearbyintf(x));
}

// The build never contracts (-ffp-contract=off), so each is one rounded operation.
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fdiv_rn(float a, float b) { return a / b; }

inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
