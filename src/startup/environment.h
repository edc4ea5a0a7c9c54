// What a profiled process leaves in the environment of the programs it starts. Its
// descendants inherit neither the profiler's preload (a Python child that is to be
// profiled is given it again by the host package) nor the report service's credentials,
// which only this process's jobs use. Everything else the user set stays: their own
// preloads above all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeam::startup {

// `preload`, a preload list as the dynamic loader reads it (entries separated by spaces
// or colons), without the entries `is_ours` accepts. The other entries keep their order
// and the separators that came before them; nullopt when none is left.
std::optional<std::string> preload_without(std::string_view preload,
                                           const std::function<bool(std::string_view)>& is_ours);

// Whether a preload entry names the shared object at `own_path` (this library): the same
// path, the same file under another path, or a bare file name the loader would have
// searched for that matches its name.
bool names_library(std::string_view entry, const std::string& own_path);

// Takes this library out of LD_PRELOAD and the service credentials out of the process
// environment. Called once at start-up, after the configuration has read them and
// before the profiler starts any thread.
void scrub_inherited_environment();

}  // namespace quillbeam::startup
