/*
 * Asks the kernel for huge pages over the whole kHugePageBytes units inside a buffer; a no-op
 * where MADV_HUGEPAGE is undefined.
 */
#include "halvern/core/common/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace halvern::core::common {

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = kHugePageBytes;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up and end rounds down, so memory outside the buffer is not advised.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace halvern::core::common
