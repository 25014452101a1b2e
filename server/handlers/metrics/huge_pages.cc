#include "server/handlers/metrics/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace tallowmarch::history {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Below this a text is too small to hold a whole aligned huge page often enough to matter.
constexpr size_t kMinAdvised = size_t{4} << 20;

}  // namespace

void ReserveOnHugePages(std::string& text, size_t n) {
  if (n <= text.capacity()) return;
  text.reserve(n);
  if (text.capacity() < kMinAdvised) return;
  // The contents were copied into the start of the new room; the rest is untouched.
  const uintptr_t start = reinterpret_cast<uintptr_t>(text.data()) + text.size();
  const uintptr_t end = reinterpret_cast<uintptr_t>(text.data()) + text.capacity();
  const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = end & ~(kHugePage - 1);
  // Advice only: where it is refused the text works as well on small pages.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace tallowmarch::history
