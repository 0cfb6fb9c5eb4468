#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "halvern/core/common/progress_window.hpp"

using halvern::core::common::ProgressWindow;
using Clock = ProgressWindow::Clock;
using namespace std::chrono_literals;

namespace {

const Clock::time_point kStart{};

Clock::time_point at(std::chrono::duration<double> seconds) {
  return kStart + std::chrono::duration_cast<Clock::duration>(seconds);
}

// The rule as stated: the first moment t >= start + window at which the bytes
// moved in (t - window, t] are fewer than floor_bytes, given every move so far.
Clock::time_point reference_end(const std::vector<std::pair<Clock::time_point, std::uint64_t>>& moves,
                                Clock::duration window, std::uint64_t floor_bytes) {
  std::uint64_t total = 0;
  for (const auto& [t, n] : moves) total += n;
  if (total < floor_bytes) return kStart + window;
  // The window ending at t holds every move after t - window: it is short as
  // soon as the move that took the count past total - floor_bytes leaves it.
  std::uint64_t count = 0;
  for (const auto& [t, n] : moves) {
    count += n;
    if (count > total - floor_bytes) return t + window;
  }
  return kStart + window;  // not reached: the last move's count is total
}

TEST(ProgressWindow, NothingMovedEndsOneWindowAfterTheStart) {
  ProgressWindow w(kStart, 2s, 100);
  EXPECT_EQ(w.end(), at(2s));
  w.moved(at(1.5s), 0);
  EXPECT_EQ(w.end(), at(2s));
}

TEST(ProgressWindow, ADripBelowTheFloorNeverPushesTheEndBack) {
  // One byte every 0.25 s against 16 KiB a second: the first window decides.
  ProgressWindow w(kStart, 1s, 16 * 1024);
  for (int i = 1; i <= 40; ++i) {
    w.moved(at(i * 0.25s), 1);
    EXPECT_EQ(w.end(), at(1s)) << "after byte " << i;
  }
}

TEST(ProgressWindow, ASteadyStreamAboveTheFloorRunsAsLongAsItLasts) {
  // 50 bytes every 0.25 s (200 a second) against 100 a window of 1 s: after
  // each piece the window reaches back to the piece before it.
  ProgressWindow w(kStart, 1s, 100);
  for (int i = 1; i <= 400; ++i) {
    w.moved(at(i * 0.25s), 50);
    EXPECT_EQ(w.end(), i == 1 ? at(1s) : at((i - 1) * 0.25s + 1s)) << "after piece " << i;
  }
  EXPECT_EQ(w.total(), 20000u);
}

TEST(ProgressWindow, ExactlyTheFloorInAWindowIsEnough) {
  ProgressWindow w(kStart, 1s, 100);
  w.moved(at(0.5s), 100);
  EXPECT_EQ(w.end(), at(1.5s));
  w.moved(at(1.4s), 100);
  EXPECT_EQ(w.end(), at(2.4s));
}

TEST(ProgressWindow, ABurstThenSilenceEndsOneWindowAfterTheBurst) {
  ProgressWindow w(kStart, 1s, 100);
  w.moved(at(0.1s), 1 << 20);
  EXPECT_EQ(w.end(), at(1.1s));
}

TEST(ProgressWindow, SlowingToADripEndsOneWindowAfterTheLastFullWindow) {
  ProgressWindow w(kStart, 1s, 100);
  for (int i = 1; i <= 8; ++i) w.moved(at(i * 0.25s), 100);
  EXPECT_EQ(w.end(), at(3s));
  // Bytes keep coming, too few to fill a window: the end stays.
  for (int i = 1; i <= 20; ++i) {
    w.moved(at(2s + i * 0.05s), 1);
    EXPECT_EQ(w.end(), at(3s)) << "after drop " << i;
  }
}

TEST(ProgressWindow, MatchesTheRuleOnRandomMovesWithinItsGrain) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    const Clock::duration window = std::chrono::milliseconds(1 + rng() % 4000);
    const std::uint64_t floor_bytes = 1 + rng() % 5000;
    ProgressWindow w(kStart, window, floor_bytes);
    std::vector<std::pair<Clock::time_point, std::uint64_t>> moves;
    Clock::time_point t = kStart;
    for (int i = 0; i < 300; ++i) {
      // Gaps from nothing (several moves in one grain) to longer than the window.
      const int kind = static_cast<int>(rng() % 4);
      const Clock::duration gap = kind == 0   ? Clock::duration(0)
                                  : kind == 1 ? window / (2048 + static_cast<int>(rng() % 4096))
                                  : kind == 2 ? window / (1 + static_cast<int>(rng() % 64))
                                              : window + window / 4;
      t += gap;
      const std::uint64_t n = rng() % 3 == 0 ? 0 : rng() % (2 * floor_bytes);
      w.moved(t, n);
      moves.emplace_back(t, n);
      const Clock::time_point exact = reference_end(moves, window, floor_bytes);
      // Never earlier than the rule; later by less than the grain that joins moves.
      ASSERT_GE(w.end(), exact) << "trial " << trial << " move " << i;
      ASSERT_LT(w.end() - exact, window / 1024 + Clock::duration(1)) << "trial " << trial << " move " << i;
    }
  }
}

}  // namespace
