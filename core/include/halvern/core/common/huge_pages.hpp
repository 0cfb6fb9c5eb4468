// Transparent huge pages for large buffers that are written once, right away.
#pragma once

#include <cstddef>

namespace halvern::core::common {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks the system to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages, so the first writes take a few faults instead of one per
// 4 KiB page. Advice only: the kernel may ignore it, and nothing is reported.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

}  // namespace halvern::core::common
