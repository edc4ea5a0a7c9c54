/*
 * Defines the gate's per-thread state; a thread starts with a non-zero counter, hence untracked
 * until enabled.
 */
#include "support/tracking_gate.h"

namespace quillbeam::support::detail {
constinit thread_local std::uint64_t prevent_tracking_counter [[gnu::tls_model("initial-exec")]] =
    kTrackingNeverEnabled;
constinit thread_local std::uint64_t untracked_memory [[gnu::tls_model("initial-exec")]] = 0;
}  // namespace quillbeam::support::detail
