// Division rounded up, the count of groups, bytes or blocks that n items fill.
#pragma once

#include <type_traits>

namespace halvern::core::common {

// ceil(n / d) for n >= 0 and d > 0. Written without n + d - 1, which
// overflows for n near the type's maximum.
template <class N, class D>
constexpr std::common_type_t<N, D> ceil_div(N n, D d) noexcept {
  using T = std::common_type_t<N, D>;
  const T a = static_cast<T>(n);
  const T b = static_cast<T>(d);
  return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace halvern::core::common
