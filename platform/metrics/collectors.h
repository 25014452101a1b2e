// Collectors whose families are computed at each scrape: the process's own
// figures, read from /proc, and the health of its run time (threads, allocator,
// build).
#ifndef TALLOWMARCH_PLATFORM_METRICS_COLLECTORS_H_
#define TALLOWMARCH_PLATFORM_METRICS_COLLECTORS_H_

#include <memory>
#include <string>

#include "platform/metrics/metrics.h"

namespace tallowmarch::metrics {

// The process collector, with the families
//   process_cpu_seconds_total, process_open_fds, process_max_fds,
//   process_virtual_memory_bytes, process_virtual_memory_max_bytes,
//   process_resident_memory_bytes, process_start_time_seconds,
//   process_network_receive_bytes_total, process_network_transmit_bytes_total
// read from procDir/self/{stat,fd,limits,net/netstat} and procDir/stat. A
// family whose source cannot be read or understood is left out; collecting
// never fails.
std::shared_ptr<Collector> NewProcessCollector(std::string procDir = "/proc");

// The run-time collector, with the families
//   process_threads                 threads of the process
//   (procDir/self/status) malloc_allocated_bytes          bytes in blocks
//   handed out by malloc and not yet freed malloc_system_bytes bytes malloc
//   obtained from the system (arenas and mmap) malloc_free_bytes bytes in free
//   blocks kept in malloc's arenas malloc_releasable_bytes         bytes at the
//   top of the heap malloc could give back malloc_mmapped_bytes bytes in blocks
//   malloc obtained with mmap malloc_mmapped_blocks           count of those
//   blocks malloc_free_chunks              count of free chunks in malloc's
//   arenas tallowmarch_build_info          1, labelled with the compiler and
//   library versions
// The malloc figures come from the C library's mallinfo2. process_threads is
// left out when its source cannot be read; collecting never fails.
std::shared_ptr<Collector> NewRuntimeCollector(std::string procDir = "/proc");

}  // namespace tallowmarch::metrics

#endif  // TALLOWMARCH_PLATFORM_METRICS_COLLECTORS_H_
