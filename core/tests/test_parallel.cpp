#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "halvern/core/common/parallel.hpp"

using namespace halvern::core::common;

namespace {

// Every unit visited exactly once, by contiguous pieces; returns the threads seen.
std::size_t check_cover(std::size_t threads, std::size_t units) {
  std::vector<std::atomic<int>> hits(units);
  std::mutex m;
  std::set<std::thread::id> seen;
  std::atomic<std::size_t> pieces{0};
  parallel_for(threads, units, [&](std::size_t begin, std::size_t end) {
    EXPECT_LT(begin, end);
    for (std::size_t u = begin; u < end; ++u) hits[u].fetch_add(1);
    pieces.fetch_add(1);
    std::lock_guard<std::mutex> lock(m);
    seen.insert(std::this_thread::get_id());
  });
  for (std::size_t u = 0; u < units; ++u) EXPECT_EQ(hits[u].load(), 1) << "unit " << u;
  if (threads <= 1) {
    EXPECT_EQ(pieces.load(), 1U);
  }
  EXPECT_LE(seen.size(), std::max<std::size_t>(1, std::min({threads, units, available_cpus()})));
  return seen.size();
}

TEST(ParallelFor, CoversEveryUnitOnceForAnyThreadCount) {
  for (std::size_t threads : {0u, 1u, 2u, 3u, 7u, 64u}) {
    for (std::size_t units : {1u, 2u, 5u, 1000u, 4099u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << units << " units");
      check_cover(threads, units);
    }
  }
  int calls = 0;
  parallel_for(8, 0, [&](std::size_t, std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ParallelFor, OneThreadRunsTheWholeRangeOnTheCaller) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  parallel_for(1, 100, [&](std::size_t b, std::size_t e) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    pieces.emplace_back(b, e);
  });
  EXPECT_EQ(pieces, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 100}}));
}

TEST(ParallelFor, UsesNoMoreThreadsThanAskedOrAvailable) {
  EXPECT_GE(available_cpus(), 1U);
  for (std::size_t threads : {2u, 3u, 64u}) {
    EXPECT_LE(check_cover(threads, 10000), std::min<std::size_t>(threads, available_cpus()));
  }
}

TEST(ParallelFor, NestedAndConcurrentRegionsRunOnTheirOwnThread) {
  // A region inside a body runs whole on that body's thread.
  std::atomic<int> nested_pieces{0};
  parallel_for(4, 4, [&](std::size_t, std::size_t) {
    const auto me = std::this_thread::get_id();
    parallel_for(4, 100, [&](std::size_t b, std::size_t e) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      EXPECT_EQ(b, 0U);
      EXPECT_EQ(e, 100U);
      nested_pieces.fetch_add(1);
    });
  });
  EXPECT_EQ(nested_pieces.load(), available_cpus() > 1 ? 4 : 1);

  // Callers on several threads at once: each gets its whole range done.
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        std::vector<int> hits(3000, 0);
        parallel_for(3, hits.size(), [&](std::size_t b, std::size_t e) {
          for (std::size_t u = b; u < e; ++u) ++hits[u];
        });
        for (int h : hits) failures += h != 1;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ParallelFor, AForkedChildStartsItsOwnWorkers) {
  check_cover(4, 1000);  // the parent's workers exist now
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<std::atomic<int>> hits(5000);
    parallel_for(4, hits.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t u = b; u < e; ++u) hits[u].fetch_add(1);
    });
    for (auto& h : hits) {
      if (h.load() != 1) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A stand-in for an OpenMP runtime's GOMP_parallel: fn(data) on `threads`
// threads, the caller's included; counts the regions it ran.
std::atomic<int> g_team_regions{0};
void fake_team(void (*fn)(void*), void* data, unsigned threads, unsigned) {
  g_team_regions.fetch_add(1);
  std::vector<std::thread> team;
  for (unsigned t = 1; t < threads; ++t) team.emplace_back(fn, data);
  fn(data);
  for (auto& t : team) t.join();
}

TEST(ParallelFor, RegionsRunOnAnOutsideTeamWhenGivenOne) {
  use_team_runner(&fake_team);
  g_team_regions = 0;
  for (std::size_t threads : {2u, 3u, 8u}) check_cover(threads, 4099);
  EXPECT_EQ(g_team_regions.load(), available_cpus() > 1 ? 3 : 0);
  // Inside a region, a nested call stays on its thread, as with the own pool.
  std::atomic<int> nested_pieces{0};
  parallel_for(4, 8, [&](std::size_t, std::size_t) {
    parallel_for(4, 100, [&](std::size_t b, std::size_t e) {
      if (b == 0 && e == 100) nested_pieces.fetch_add(1);
    });
  });
  EXPECT_GT(nested_pieces.load(), 0);
  // A forked child does not call into the parent's team.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int before = g_team_regions.load();
    check_cover(4, 1000);
    _exit(g_team_regions.load() == before ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  use_team_runner(nullptr);
  const int before = g_team_regions.load();
  check_cover(4, 1000);
  EXPECT_EQ(g_team_regions.load(), before);
}

// A team whose threads name their places: they run one after another, in
// the order given, each reporting its place as its thread number.
thread_local int t_place = -1;
std::vector<int> g_order;
int place() { return t_place; }

void ordered_team(void (*fn)(void*), void* data, unsigned threads, unsigned) {
  for (unsigned i = 0; i < threads; ++i) {
    std::thread([&, i] {
      t_place = g_order[i % g_order.size()];
      fn(data);
    }).join();
  }
}

struct Piece {
  std::size_t begin, end;
  int place;
};

std::vector<Piece> run_ordered(std::size_t threads, std::size_t units, std::vector<int> order) {
  g_order = std::move(order);
  use_team_runner(&ordered_team, &place);
  std::mutex m;
  std::vector<Piece> pieces;
  std::vector<std::atomic<int>> hits(units);
  parallel_for(threads, units, [&](std::size_t b, std::size_t e) {
    for (std::size_t u = b; u < e; ++u) hits[u].fetch_add(1);
    std::lock_guard<std::mutex> lock(m);
    pieces.push_back({b, e, t_place});
  });
  use_team_runner(nullptr);
  for (std::size_t u = 0; u < units; ++u) EXPECT_EQ(hits[u].load(), 1) << "unit " << u;
  return pieces;
}

TEST(ParallelFor, EachTeamThreadStartsOnItsOwnShareAndTakesTheRestAfter) {
  if (available_cpus() < 4) GTEST_SKIP() << "needs 4 CPUs";
  // Place 2 runs first: it starts at its own share (the third quarter), goes
  // on to the fourth, then wraps round to the first two.
  const std::vector<Piece> pieces = run_ordered(4, 1000, {2, 0, 1, 3});
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front().begin, 500U);
  EXPECT_EQ(pieces.back().end, 500U);
  for (const Piece& p : pieces) EXPECT_EQ(p.place, 2);
  // Equal shares for every place, whatever the order the threads come in:
  // with the threads run one at a time, each place's first piece is its own.
  for (std::size_t units : {1000u, 13u, 37u}) {
    const std::vector<Piece> again = run_ordered(4, units, {3, 1, 0, 2});
    EXPECT_EQ(again.front().begin, units * 3 / 4) << units;
  }
}

TEST(ParallelFor, ThreadsWithoutAPlaceOrSharingOneStillRunEveryPieceOnce) {
  if (available_cpus() < 4) GTEST_SKIP() << "needs 4 CPUs";
  run_ordered(4, 1000, {-1});      // no number: places handed out in turn
  run_ordered(4, 1000, {99, 7});   // numbers past the team
  run_ordered(4, 1000, {1, 1, 1, 1});  // all on one place
  run_ordered(8, 5, {0, 3});       // fewer units than threads
}

}  // namespace
