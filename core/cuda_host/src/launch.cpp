/*
 * Runs a kernel block by block on OS threads of which one moves at a time. launch starts a thread
 * per CUDA thread and gives the Run to a Scheduler, which wakes a thread through its go semaphore
 * and sleeps on Run::scheduler until that thread hands back. A built-in records its request in the
 * caller's Thread and yields; the scheduler then settles barriers and warp operations by rewriting
 * states and results. These handoffs are all that orders access to the shared state, which has no
 * lock, so either side may touch it only during its turn.
 */
#include "halvern/cuda_host/launch.hpp"

#include <cstring>
#include <memory>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "halvern/cuda_host/builtins.hpp"

thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

namespace halvern::cuda_host {
namespace {

constexpr unsigned int kWarpSize = 32;

enum class State { kReady, kRunning, kAtBarrier, kAtWarpOp, kReturned };
enum class WarpOp { kShuffleIndex, kShuffleDown, kShuffleUp, kShuffleXor, kBallot, kSyncwarp };

// Unwinds a thread's kernel call when the launch is abandoned.
struct Abandon {};

// The fields op to width hold the request of a warp operation, written by the owning thread before
// it yields; the launcher writes result before it makes the thread ready again.
struct Thread {
  std::binary_semaphore go{0};
  State state = State::kReady;
  WarpOp op = WarpOp::kSyncwarp;
  unsigned int mask = 0;
  std::uint32_t value = 0;
  int param = 0;
  int width = 32;
  std::uint32_t result = 0;
  std::thread os_thread;
};

struct Run {
  const Launch* config = nullptr;
  const std::function<void()>* kernel = nullptr;
  std::vector<std::unique_ptr<Thread>> threads;
  std::binary_semaphore scheduler{0};
  unsigned int block_index = 0;
  bool abandon = false;
  bool finished = false;
  std::uint32_t poison = 0;
};

// The built-ins take no context argument, so they find their launch here; both pointers are null
// outside a launch's own threads.
thread_local Run* tl_run = nullptr;
thread_local Thread* tl_thread = nullptr;

// Hands control back to the launcher and waits to be picked again.
void yield_to_launcher() {
  Run& run = *tl_run;
  run.scheduler.release();
  tl_thread->go.acquire();
  // finish sets abandon before it releases go, so a woken thread either carries on or unwinds out
  // of the kernel.
  if (run.abandon) throw Abandon{};
}

std::uint32_t warp_op(WarpOp op, unsigned int mask, std::uint32_t value, int param, int width) {
  Thread& self = *tl_thread;
  self.state = State::kAtWarpOp;
  self.op = op;
  self.mask = mask;
  self.value = value;
  self.param = param;
  self.width = width;
  // The request must be complete here, as the launcher reads it next. Only exchange takes a thread
  // from kAtWarpOp to kReady, so result is filled in when this returns.
  yield_to_launcher();
  return self.result;
}

void thread_main(Run* run, unsigned int tid) {
  tl_run = run;
  tl_thread = run->threads[tid].get();
  for (;;) {
    tl_thread->go.acquire();
    // Tested before abandon, which stays set after a failed launch: the other order would send the
    // thread round the loop again and the join in finish would never end.
    if (run->finished) return;
    if (run->abandon) {  // a thread that had not started the failed block
      tl_thread->state = State::kReturned;
      run->scheduler.release();
      continue;
    }
    threadIdx = {tid, 0, 0};
    blockIdx = {run->block_index, 0, 0};
    blockDim = {run->config->block, 1, 1};
    gridDim = {run->config->grid, 1, 1};
    try {
      (*run->kernel)();
    } catch (const Abandon&) {
    }
    tl_thread->state = State::kReturned;
    run->scheduler.release();
  }
}

std::string where(unsigned int block, unsigned int tid) {
  return "block " + std::to_string(block) + ", thread " + std::to_string(tid);
}

// Source lane of a shuffle by `lane`, or `lane` itself when the source falls
// outside the lane's segment of `width` lanes (CUDA returns the own value then).
unsigned int source_lane(const Thread& t, unsigned int lane) {
  const unsigned int width = static_cast<unsigned int>(t.width);
  // With width 8, lane 13 sits in segment 8 at position 5. Index 10 reads lane 8 + 10 % 8 = 10;
  // down by 2 reads 15, but down by 4 leaves the segment and gives 13; up by 3 reads 10; xor 4
  // reads 9, while xor 8 gives 5, outside the segment, so 13 again.
  const unsigned int segment = lane - lane % width;
  switch (t.op) {
    case WarpOp::kShuffleIndex:
      return segment + static_cast<unsigned int>(t.param) % width;
    case WarpOp::kShuffleDown: {
      const unsigned int src = lane % width + static_cast<unsigned int>(t.param);
      return src >= width ? lane : segment + src;
    }
    case WarpOp::kShuffleUp: {
      const unsigned int delta = static_cast<unsigned int>(t.param);
      return lane % width < delta ? lane : lane - delta;
    }
    case WarpOp::kShuffleXor: {
      const unsigned int src = lane ^ static_cast<unsigned int>(t.param);
      return src - src % width == segment ? src : lane;
    }
    default:
      return lane;
  }
}

class Scheduler {
 public:
  Scheduler(Run& run, std::uint64_t seed) : run_(run), rng_(seed) {}

  // Runs the current block to its end; throws LaunchError on a fault.
  void run_block() {
    for (auto& t : run_.threads) t->state = State::kReady;
    for (;;) {
      resolve_barrier();
      for (unsigned int first = 0; first < run_.threads.size(); first += kWarpSize) resolve_warp(first);
      Thread* next = pick();
      if (next == nullptr) {
        if (all_returned()) return;
        // Threads are left but none is ready, for example thread 0 in a full-mask __syncwarp while
        // thread 1 waits at __syncthreads: each needs the other to move first.
        fail("no thread can go on (" + describe() + ")");
      }
      next->state = State::kRunning;
      next->go.release();
      run_.scheduler.acquire();
      // Only the thread that just ran has changed state, so testing it against the others catches
      // a barrier and a return that meet in one block, whichever comes first.
      if (next->state == State::kAtBarrier && any_returned()) {
        fail("__syncthreads reached after other threads of the block returned, " + here(*next));
      }
      if (next->state == State::kReturned && any_at_barrier()) {
        fail("a thread returned while others wait at __syncthreads, " + here(*next));
      }
    }
  }

 private:
  std::string here(const Thread& t) const { return where(run_.block_index, index_of(t)); }

  unsigned int index_of(const Thread& t) const {
    for (unsigned int i = 0; i < run_.threads.size(); ++i) {
      if (run_.threads[i].get() == &t) return i;
    }
    return UINT_MAX;
  }

  bool all_returned() const {
    for (auto& t : run_.threads) {
      if (t->state != State::kReturned) return false;
    }
    return true;
  }
  bool any_returned() const {
    for (auto& t : run_.threads) {
      if (t->state == State::kReturned) return true;
    }
    return false;
  }
  bool any_at_barrier() const {
    for (auto& t : run_.threads) {
      if (t->state == State::kAtBarrier) return true;
    }
    return false;
  }

  std::string describe() const {
    std::string s;
    for (unsigned int i = 0; i < run_.threads.size(); ++i) {
      const State st = run_.threads[i]->state;
      s += (i ? " " : "") + std::to_string(i) + ":" +
           (st == State::kAtBarrier ? "barrier" : st == State::kAtWarpOp ? "warp" : st == State::kReturned ? "ret" : "?");
    }
    return s;
  }

  void resolve_barrier() {
    for (auto& t : run_.threads) {
      if (t->state != State::kAtBarrier) return;
    }
    for (auto& t : run_.threads) t->state = State::kReady;
  }

  void resolve_warp(unsigned int first) {
    // A block of 40 threads has a second warp of 8 lanes; mask bits 8 to 31 then name lanes that
    // do not exist and hold nobody up.
    const unsigned int lanes = std::min<unsigned int>(kWarpSize, run_.threads.size() - first);
    auto lane_thread = [&](unsigned int lane) -> Thread& { return *run_.threads[first + lane]; };
    for (unsigned int lane = 0; lane < lanes; ++lane) {
      Thread& t = lane_thread(lane);
      if (t.state != State::kAtWarpOp) continue;
      if (!(t.mask >> lane & 1u)) fail("a warp operation's mask leaves out its caller, " + here(t));
      // source_lane divides by width, so zero must stop here. t.width & (t.width - 1) clears the
      // lowest set bit: 16 & 15 is 0 and passes, 24 & 23 is 16 and fails.
      if (t.width <= 0 || t.width > 32 || (t.width & (t.width - 1)) != 0) {
        fail("shuffle width " + std::to_string(t.width) + " is not a power of 2 up to 32, " + here(t));
      }
      // Every existing lane named in the mask that has not returned must be
      // at the same operation with the same mask.
      bool complete = true;
      for (unsigned int other = 0; other < lanes; ++other) {
        if (!(t.mask >> other & 1u)) continue;
        Thread& o = lane_thread(other);
        if (o.state == State::kReturned) continue;
        if (o.state != State::kAtWarpOp) {
          complete = false;
          continue;
        }
        // param is not compared, since the lanes of one shuffle may ask for different sources.
        if (o.mask != t.mask || o.op != t.op || o.width != t.width) {
          fail("lanes " + std::to_string(lane) + " and " + std::to_string(other) +
               " of a warp meet at different warp operations, " + here(t));
        }
      }
      if (!complete) continue;
      exchange(first, lanes, t.mask);
      // One group per call is enough: its lanes are now ready, so run_block will run a thread and
      // come back here for the rest of the warp.
      return;
    }
  }

  void exchange(unsigned int first, unsigned int lanes, unsigned int mask) {
    auto participates = [&](unsigned int lane) {
      return lane < lanes && (mask >> lane & 1u) && run_.threads[first + lane]->state == State::kAtWarpOp;
    };
    std::uint32_t ballot = 0;
    for (unsigned int lane = 0; lane < lanes; ++lane) {
      if (participates(lane) && run_.threads[first + lane]->value != 0) ballot |= 1u << lane;
    }
    for (unsigned int lane = 0; lane < lanes; ++lane) {
      if (!participates(lane)) continue;
      Thread& t = *run_.threads[first + lane];
      if (t.op == WarpOp::kBallot) {
        t.result = ballot;
      } else {
        const unsigned int src = source_lane(t, lane);
        // The own lane is tested first: a source outside the segment comes back as the lane itself
        // and must give its own value, while any other absent source gives poison.
        t.result = src == lane ? t.value : participates(src) ? run_.threads[first + src]->value : run_.poison;
      }
    }
    // A separate pass, because participates looks for kAtWarpOp: a lane made ready in the loop
    // above would look absent to later lanes that read from it.
    for (unsigned int lane = 0; lane < lanes; ++lane) {
      if (participates(lane)) run_.threads[first + lane]->state = State::kReady;
    }
  }

  Thread* pick() {
    std::vector<Thread*> ready;
    for (auto& t : run_.threads) {
      if (t->state == State::kReady) ready.push_back(t.get());
    }
    if (ready.empty()) return nullptr;
    switch (run_.config->order) {
      case Order::kAscending:
        return ready.front();
      case Order::kDescending:
        return ready.back();
      case Order::kShuffled:
        return ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng_)];
    }
    return ready.front();
  }

  [[noreturn]] void fail(const std::string& message) { throw LaunchError(message); }

  Run& run_;
  // One generator serves the whole launch, so a shuffled block's order also depends on the blocks
  // run before it; another first_block can change it for the same seed.
  std::mt19937_64 rng_;
};

// Lets every thread that still holds a kernel call unwind it, then ends them.
void finish(Run& run, bool abandon) {
  if (abandon) {
    run.abandon = true;
    // Threads unwind one at a time, each waited for, so that destructors run by the unwinding do
    // not overlap between threads.
    for (auto& t : run.threads) {
      if (t->state == State::kReturned) continue;
      t->go.release();
      run.scheduler.acquire();
    }
  }
  run.finished = true;
  for (auto& t : run.threads) t->go.release();
  for (auto& t : run.threads) t->os_thread.join();
}

}  // namespace

std::uint32_t poison_bits(std::uint64_t seed) {
  static constexpr std::uint32_t kPoisons[] = {0x7fc0dead, 0x7f7fffff, 0xff7fffff, 0x3f800000};
  return kPoisons[seed % 4];
}

void launch(const Launch& config, const std::function<void()>& kernel) {
  if (config.block == 0 || config.grid == 0) throw LaunchError("an empty grid or block cannot be launched");
  // The threads point to this local, and it points to config and kernel; both exits from the block
  // loop go through finish, which joins the threads first.
  Run run;
  run.config = &config;
  run.kernel = &kernel;
  run.poison = poison_bits(config.seed);
  for (unsigned int i = 0; i < config.block; ++i) {
    run.threads.push_back(std::make_unique<Thread>());
    run.threads.back()->state = State::kReturned;
  }
  for (unsigned int i = 0; i < config.block; ++i) run.threads[i]->os_thread = std::thread(thread_main, &run, i);

  Scheduler scheduler(run, config.seed);
  const unsigned int end = std::min(config.end_block, config.grid);
  try {
    for (unsigned int b = config.first_block; b < end; ++b) {
      run.block_index = b;
      scheduler.run_block();
    }
  } catch (...) {
    // Needed before the rethrow: destroying a std::thread that is still joinable ends the process.
    finish(run, true);
    throw;
  }
  finish(run, false);
}

}  // namespace halvern::cuda_host

// --- the built-ins the texts call -----------------------------------------------------

namespace hc = halvern::cuda_host;

void __syncthreads() {
  hc::tl_thread->state = hc::State::kAtBarrier;
  hc::yield_to_launcher();
}

void __syncwarp(unsigned int mask) { hc::warp_op(hc::WarpOp::kSyncwarp, mask, 0, 0, 32); }

unsigned int __ballot_sync(unsigned int mask, int predicate) {
  return hc::warp_op(hc::WarpOp::kBallot, mask, predicate != 0, 0, 32);
}

namespace {
// value and result are 32-bit fields shared by the element types, so a shuffle carries raw bits
// and T must be 4 bytes wide. memcpy keeps fractions and NaN payloads that a numeric conversion
// would lose.
template <class T>
std::uint32_t bits_of(T v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
template <class T>
T from_bits(std::uint32_t b) {
  T v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}
template <class T>
T shuffle(hc::WarpOp op, unsigned int mask, T var, int param, int width) {
  return from_bits<T>(hc::warp_op(op, mask, bits_of(var), param, width));
}
}  // namespace

#define HALVERN_SHUFFLES(T)                                                                       \
  T __shfl_sync(unsigned int mask, T var, int src_lane, int width) {                              \
    return shuffle(hc::WarpOp::kShuffleIndex, mask, var, src_lane, width);                        \
  }                                                                                               \
  T __shfl_down_sync(unsigned int mask, T var, unsigned int delta, int width) {                   \
    return shuffle(hc::WarpOp::kShuffleDown, mask, var, static_cast<int>(delta), width);          \
  }                                                                                               \
  T __shfl_up_sync(unsigned int mask, T var, unsigned int delta, int width) {                     \
    return shuffle(hc::WarpOp::kShuffleUp, mask, var, static_cast<int>(delta), width);            \
  }                                                                                               \
  T __shfl_xor_sync(unsigned int mask, T var, int lane_mask, int width) {                         \
    return shuffle(hc::WarpOp::kShuffleXor, mask, var, lane_mask, width);                         \
  }

// One set for each type that builtins.hpp declares; a further type needs its declarations there,
// with the default width.
HALVERN_SHUFFLES(float)
HALVERN_SHUFFLES(int)
HALVERN_SHUFFLES(unsigned int)
#undef HALVERN_SHUFFLES
