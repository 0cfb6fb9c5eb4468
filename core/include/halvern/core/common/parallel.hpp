// Splitting element-wise work over the machine's cores.
//
// One process-wide pool of worker threads serves every kernel. Workers are
// started at the first call that needs them and kept for the life of the
// process (a forked child starts its own when it first needs them). One
// parallel region runs at a time: a call made while another is running (from
// a second thread, or from inside a body) runs its whole range on its own
// thread, so the pool never puts more threads to work than the running call
// asked for.
//
//   core::parallel_for(threads, units, [&](std::size_t begin, std::size_t end) {
//     for (std::size_t u = begin; u < end; ++u) work(u);
//   });
//
// [0, units) is cut into contiguous pieces of near-equal size, a few per
// thread; each thread starts on its own share and then helps with the rest.
// Which thread runs a piece varies, so a body must only depend on its range.
// With threads <= 1 the body runs once, over the whole range, on the calling
// thread.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "halvern/core/common/ceil_div.hpp"

namespace halvern::core::common {

// The CPUs this process may run on (its affinity mask), at least 1.
std::size_t available_cpus() noexcept;

// Where parallel regions run: the core's own pool by default. A program whose
// other libraries already run on an OpenMP team (torch and its BLAS) hands the
// core that team's entry point, with GOMP_parallel's shape, so that one team
// serves both and the core's workers do not compete for the cores with a team
// that is still spinning after its last region. The runner must run
// fn(data) on `threads` threads (the caller's included) and return when every
// one has returned. A forked child goes back to the core's own pool.
//
// `thread_number`, when given, names the calling thread's place in the team
// (omp_get_thread_num's shape): the pieces of a region are dealt out by it,
// so that a thread works on the same part of the data in region after region
// and finds it in its own cache. Without it, any thread may get any part.
using TeamRunner = void (*)(void (*fn)(void*), void* data, unsigned threads, unsigned flags);
using TeamThreadNumber = int (*)();
void use_team_runner(TeamRunner runner, TeamThreadNumber thread_number = nullptr) noexcept;

namespace detail {
using RangeFn = void (*)(void* context, std::size_t begin, std::size_t end) noexcept;
void run_parallel(std::size_t threads, std::size_t units, RangeFn fn, void* context) noexcept;
}  // namespace detail

// Calls body(begin, end) on contiguous pieces covering [0, units), on up to
// `threads` threads (the calling thread included; more than available_cpus()
// are not used), and returns when every piece is done. body must not throw.
template <class Body>
void parallel_for(std::size_t threads, std::size_t units, Body&& body) noexcept {
  if (units == 0) return;
  if (threads <= 1 || units == 1) {
    body(std::size_t{0}, units);
    return;
  }
  using B = std::remove_reference_t<Body>;
  detail::run_parallel(
      threads, units,
      [](void* context, std::size_t begin, std::size_t end) noexcept { (*static_cast<B*>(context))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// parallel_for over the elements [0, n) in whole blocks of `block` elements:
// body(begin, end) gets element ranges, begin a multiple of block (for kernels
// whose pieces must own whole groups, sign bytes or cache blocks).
template <class Body>
void parallel_for_blocks(std::size_t threads, std::size_t n, std::size_t block, Body&& body) noexcept {
  const std::size_t blocks = common::ceil_div(n, block);
  parallel_for(threads, blocks, [&](std::size_t first, std::size_t last) {
    body(first * block, last * block < n ? last * block : n);
  });
}

}  // namespace halvern::core::common
