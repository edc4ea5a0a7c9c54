/*
 * Sums the size estimates of the snapshot's memory and run-time parts.
 */
#include "snapshot/job_snapshot.h"

namespace quillbeam::snapshot {

std::size_t JobSnapshot::approximate_bytes() const {
  return memory.approximate_bytes() + performance.approximate_bytes();
}

}  // namespace quillbeam::snapshot
