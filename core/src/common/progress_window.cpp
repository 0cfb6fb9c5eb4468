#include "halvern/core/common/progress_window.hpp"

#include <algorithm>

namespace halvern::core::common {

ProgressWindow::ProgressWindow(Clock::time_point start, Clock::duration window, std::uint64_t floor_bytes)
    : start_(start), window_(window), grain_(window / 1024), floor_(std::max<std::uint64_t>(floor_bytes, 1)) {}

void ProgressWindow::moved(Clock::time_point at, std::uint64_t bytes) {
  if (bytes == 0) return;
  at = std::max(at, records_.empty() ? start_ : records_.back().last);
  total_ += bytes;
  if (!records_.empty() && at - records_.back().first < grain_) {
    records_.back().last = at;
    records_.back().count = total_;
  } else {
    records_.push_back({at, at, total_});
  }
  // The last record's count is total_, above total_ - floor_: one always stays.
  if (total_ >= floor_) {
    while (records_.front().count <= total_ - floor_) records_.pop_front();
  }
}

ProgressWindow::Clock::time_point ProgressWindow::end() const {
  // Fewer than floor_ bytes in all: the first window decides.
  if (total_ < floor_) return start_ + window_;
  return records_.front().last + window_;
}

}  // namespace halvern::core::common
