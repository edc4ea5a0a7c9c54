// What a profiled process leaves in the environment of the programs it starts. Its
// descendants inherit neither the profiler's preload (a Python child that is to be
// profiled is given it again by the host package) nor the report service's credentials,
// which only this process's jobs use.
#pragma once

namespace quillbeam::startup {

// Takes the preload and the service credentials out of the process environment. Called
// once at start-up, after the configuration has read them and before the profiler starts
// any thread.
void scrub_inherited_environment();

}  // namespace quillbeam::startup
