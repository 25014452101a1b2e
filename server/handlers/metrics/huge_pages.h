// Large reply texts on huge pages. A reply of a week of raw rows is some 17 MB and of a month
// 72 MB, written once into fresh memory and freed once sent. In 4 KiB pages each page costs a
// fault with its zeroing and accounting, and the unmapping after: about half the time of a
// week's read from memory (perf: faults, zeroing and unmapping ~50 % of 60 ms). Asked for
// 2 MiB pages, the kernel takes one fault for each 2 MiB instead. It gives them only to memory
// that asks (transparent huge pages in "madvise" mode, the usual setting), only in whole
// aligned 2 MiB spans, and does nothing where they are switched off.
#ifndef TALLOWMARCH_SERVER_HANDLERS_METRICS_HUGE_PAGES_H_
#define TALLOWMARCH_SERVER_HANDLERS_METRICS_HUGE_PAGES_H_

#include <cstddef>
#include <string>

namespace tallowmarch::history {

// Makes room for at least n bytes in text (as reserve does, keeping its contents) and asks
// for huge pages for the part of that room not yet touched, when it is large.
void ReserveOnHugePages(std::string& text, size_t n);

}  // namespace tallowmarch::history

#endif  // TALLOWMARCH_SERVER_HANDLERS_METRICS_HUGE_PAGES_H_
