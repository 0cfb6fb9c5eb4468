// Whether a transfer still makes progress: it may go on as long as every
// window of `window` seconds since it started has moved at least
// `floor_bytes` bytes, as curl's low-speed limit has it. A peer that sends or
// takes a byte now and then is cut off one window after it slowed down, while
// a slow but steady transfer runs as long as it needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace halvern::core::common {

class ProgressWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // floor_bytes of 0 counts as 1: a window must move something.
  ProgressWindow(Clock::time_point start, Clock::duration window, std::uint64_t floor_bytes);

  // Records `bytes` moved at `at` (an earlier time than the last record's is taken as that).
  void moved(Clock::time_point at, std::uint64_t bytes);

  // The moment the transfer fails unless more bytes move before it: the first
  // moment whose last `window` (after the first window) holds fewer than
  // `floor_bytes`. Never earlier than that rule says; at most window / 1024
  // later, since moves closer together than that are kept as one.
  Clock::time_point end() const;

  Clock::time_point start() const { return start_; }
  std::uint64_t floor_bytes() const { return floor_; }
  std::uint64_t total() const { return total_; }

 private:
  // Moves from `first` to `last` (at most window / 1024 apart) that brought
  // the count to `count`.
  struct Record {
    Clock::time_point first;
    Clock::time_point last;
    std::uint64_t count;
  };

  Clock::time_point start_;
  Clock::duration window_;
  Clock::duration grain_;
  std::uint64_t floor_;
  std::uint64_t total_ = 0;
  // The records whose count is above total_ - floor_, oldest first: the
  // oldest is when more than that many bytes had moved. Older ones no longer
  // decide the end, and are dropped.
  std::deque<Record> records_;
};

}  // namespace halvern::core::common
