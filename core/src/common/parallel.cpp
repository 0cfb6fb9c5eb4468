#include "halvern/core/common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace halvern::core::common {

namespace {

constexpr std::size_t kPiecesPerThread = 8;
constexpr std::size_t kMaxSeats = 256;  // threads of a region; more are not used

// The work of one parallel region. Piece p covers units * p / pieces up to
// units * (p + 1) / pieces, and the pieces are dealt out in contiguous runs,
// one run to each seat of the team: seat s runs its own run first, in order,
// and then takes what is left of the others'. So a region over the same units
// on a team of the same size gives each seat the same part of the data as the
// region before it, and that part is still in the seat's own cache when the
// team's threads keep their seats (an OpenMP team does). A seat that the
// system runs less (a busy machine) has its pieces taken by the others.
struct Job {
  detail::RangeFn fn = nullptr;
  void* context = nullptr;
  std::size_t units = 0;
  std::size_t pieces = 0;
  std::size_t seats = 0;
  struct alignas(64) Run {
    std::atomic<std::size_t> next{0};
    std::size_t end = 0;
  };
  Run runs[kMaxSeats];
  std::atomic<std::size_t> tickets{0};  // seats for threads that cannot name their own
  std::size_t helpers_wanted = 0;       // workers that may join, besides the caller

  void deal() noexcept {
    for (std::size_t s = 0; s < seats; ++s) {
      runs[s].next.store(pieces * s / seats, std::memory_order_relaxed);
      runs[s].end = pieces * (s + 1) / seats;
    }
  }
};

// Runs pieces of `job` from `seat` on until none is left; returns how many it ran.
std::size_t run_pieces(Job& job, std::size_t seat) noexcept {
  std::size_t done = 0;
  for (std::size_t k = 0; k < job.seats; ++k) {
    Job::Run& run = job.runs[(seat + k) % job.seats];
    for (;;) {
      const std::size_t p = run.next.fetch_add(1, std::memory_order_relaxed);
      if (p >= run.end) break;
      job.fn(job.context, job.units * p / job.pieces, job.units * (p + 1) / job.pieces);
      ++done;
    }
  }
  return done;
}

thread_local bool t_in_region = false;  // set on a thread while it runs pieces

class Pool {
 public:
  // Runs `job` on the caller and up to job.helpers_wanted workers.
  void run(Job& job) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (workers_.size() < job.helpers_wanted) {
        try {
          workers_.emplace_back([this] { work(); });
        } catch (...) {
          // No thread to be had: the workers there are (or the caller alone) do it.
          job.helpers_wanted = workers_.size();
          break;
        }
      }
      job_ = &job;
      helpers_joined_ = 0;
      pieces_done_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    t_in_region = true;
    const std::size_t mine = run_pieces(job, 0);
    t_in_region = false;
    std::unique_lock<std::mutex> lock(mutex_);
    pieces_done_ += mine;
    done_.wait(lock, [&] { return pieces_done_ == job.pieces && helpers_active_ == 0; });
    job_ = nullptr;
  }

 private:
  void work() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      Job* job = job_;
      if (job == nullptr || helpers_joined_ >= job->helpers_wanted) continue;
      const std::size_t seat = ++helpers_joined_;
      ++helpers_active_;
      lock.unlock();
      t_in_region = true;
      const std::size_t mine = run_pieces(*job, seat);
      t_in_region = false;
      lock.lock();
      pieces_done_ += mine;
      --helpers_active_;
      if (pieces_done_ == job->pieces && helpers_active_ == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  Job* job_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t helpers_joined_ = 0;
  std::size_t helpers_active_ = 0;
  std::size_t pieces_done_ = 0;
};

// The pool and the lock that lets one region in at a time. Both are made on
// first use and never destroyed: workers sleep until the process ends, and no
// exit-time destructor has to join them. A forked child has none of its
// parent's workers, so it drops the inherited pool (and a lock a parent thread
// may have held at the fork) and makes its own when it needs one.
struct Shared {
  Pool* pool = nullptr;
  std::mutex* region = nullptr;
};

Shared& shared() noexcept {
  static Shared s;
  return s;
}

std::once_flag g_init;

std::atomic<TeamRunner> g_team_runner{nullptr};
std::atomic<TeamThreadNumber> g_team_thread_number{nullptr};

void forget_after_fork() noexcept {
  shared().pool = nullptr;
  shared().region = nullptr;
  // The team's threads stayed with the parent, and an OpenMP runtime cannot be
  // trusted to notice.
  g_team_runner.store(nullptr, std::memory_order_relaxed);
  g_team_thread_number.store(nullptr, std::memory_order_relaxed);
}

// One thread's share of a region run on an outside team.
void run_on_team(void* data) {
  Job& job = *static_cast<Job*>(data);
  std::size_t seat = job.seats;
  if (TeamThreadNumber number = g_team_thread_number.load(std::memory_order_acquire)) {
    const int n = number();
    if (n >= 0) seat = static_cast<std::size_t>(n);
  }
  // Two threads on one seat still take each piece once; they only share a run.
  if (seat >= job.seats) seat = job.tickets.fetch_add(1, std::memory_order_relaxed) % job.seats;
  t_in_region = true;
  run_pieces(job, seat);
  t_in_region = false;
}

void init_shared() {
  shared().region = new std::mutex;
#if defined(__unix__) || defined(__APPLE__)
  pthread_atfork(nullptr, nullptr, [] { forget_after_fork(); });
#endif
}

std::mutex* region_lock() {
  std::call_once(g_init, init_shared);
  if (shared().region == nullptr) shared().region = new std::mutex;  // a forked child's own
  return shared().region;
}

Pool& pool() {
  if (shared().pool == nullptr) shared().pool = new Pool;
  return *shared().pool;
}

}  // namespace

void use_team_runner(TeamRunner runner, TeamThreadNumber thread_number) noexcept {
  region_lock();  // sets up the fork handler that drops the runner in a child
  g_team_thread_number.store(runner != nullptr ? thread_number : nullptr, std::memory_order_release);
  g_team_runner.store(runner, std::memory_order_release);
}

std::size_t available_cpus() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace detail {

void run_parallel(std::size_t threads, std::size_t units, RangeFn fn, void* context) noexcept {
  threads = std::min({threads, units, available_cpus(), kMaxSeats});
  if (threads <= 1 || t_in_region) {
    fn(context, 0, units);
    return;
  }
  std::mutex* region = region_lock();
  std::unique_lock<std::mutex> lock(*region, std::try_to_lock);
  if (!lock.owns_lock()) {  // another region runs: this one stays on its own thread
    fn(context, 0, units);
    return;
  }
  Job job;
  job.fn = fn;
  job.context = context;
  job.units = units;
  // Several pieces per thread: a thread that the system runs less (a busy
  // machine) holds up the others by one small piece at most.
  job.pieces = std::min(units, threads * kPiecesPerThread);
  job.seats = threads;
  job.deal();
  job.helpers_wanted = threads - 1;
  if (TeamRunner runner = g_team_runner.load(std::memory_order_acquire)) {
    runner(&run_on_team, &job, static_cast<unsigned>(threads), 0);
    return;
  }
  pool().run(job);
}

}  // namespace detail

}  // namespace halvern::core::common
