// The frames a profiled program sits on that are not the program's: the profiler's own
// command line and launcher, the standard library's runpy that runs a module or a
// directory (with the imports it makes on the way), and frames that began before
// profiling (they have no name). The report
// starts every stack at the first frame of the program's own, so the same line of the
// program is one box in every graph however it was started.
#pragma once

#include <string_view>

#include "memtrack/callstack.h"
#include "memtrack/function_locations.h"
#include "snapshot/job_snapshot.h"

namespace quillbeam::snapshot {

// Whether a frame of this file and function belongs to what starts the program.
bool is_launcher_frame(std::string_view filename, std::string_view function);

// The callstack without its leading launcher frames. Work of the launcher's alone (reading
// and compiling the script, ending the job) is no code of the program's: it is left with
// no Python stack, as it would have under plain python.
memtrack::Callstack without_launcher_frames(const memtrack::Callstack& callstack,
                                            const memtrack::FunctionLocations& functions);

// Cuts the launcher frames from every stack of the snapshot: the memory peak's (stacks
// that become equal are merged, largest first again), the run-time counts' and the
// timelines'.
void cut_launcher_frames(JobSnapshot& snapshot);

}  // namespace quillbeam::snapshot
