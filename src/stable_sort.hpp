#pragma once

#include <algorithm>
#include <iterator>
#include <utility>

// std::stable_sort, without its buffer for short ranges. It allocates one on
// every call, while the ranges sorted on the request path (an object's
// members, a select list's names) mostly hold a few elements, which an
// insertion sort orders in place just as stably.
template <class It, class Less>
void stable_sort_short(It first, It last, Less less) {
  constexpr std::ptrdiff_t short_range = 32;
  if (std::distance(first, last) > short_range) {
    std::stable_sort(first, last, less);
    return;
  }
  for (It i = first; i != last; ++i) {
    if (i == first || !less(*i, *std::prev(i))) continue;
    auto moving = std::move(*i);
    It j = i;
    do {
      *j = std::move(*std::prev(j));
      --j;
    } while (j != first && less(moving, *std::prev(j)));
    *j = std::move(moving);
  }
}
