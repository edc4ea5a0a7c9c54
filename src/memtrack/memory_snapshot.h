// What the report needs of the memory accounting, copied out of the tracker when a job
// ends: the peak, the callstacks worth showing with their bytes at the peak, and the
// names of the functions they (and the run-time samples) mention. The state thread makes
// it in a few milliseconds and goes back to accounting; the report is drawn from the copy.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "memtrack/callstack.h"
#include "memtrack/hashing_function_locations.h"
#include "memtrack/memory_timeline.h"

namespace quillbeam::memtrack {

// Where memory was held at the peak, by the line that allocated it (the innermost frame).
struct PeakLocation {
  std::string filename;  // empty for allocations made outside Python code
  std::uint16_t line_number = 0;
  std::string function;
  std::uint64_t bytes = 0;
};

struct MemorySnapshot {
  std::uint64_t peak_allocated_bytes = 0;
  // The useful callstacks at the peak, largest first (equal sizes in id order).
  std::vector<std::pair<Callstack, std::uint64_t>> peak_callstacks;
  HashingFunctionLocations functions;
  // The tracked total and resident size over the job, with the moment of the peak.
  MemoryTimeline timeline;

  // Folded-stack lines, "frames bytes", one per callstack, in the order above. Source
  // lines are read here (fresh each call), not when the copy is made.
  std::vector<std::string> to_lines(bool post_process) const;

  // The `count` lines that held the most at the peak, largest first (ties: first seen).
  std::vector<PeakLocation> largest_locations(std::size_t count) const;

  // Roughly what the copy takes in memory.
  std::size_t approximate_bytes() const;
};

}  // namespace quillbeam::memtrack
