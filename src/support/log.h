// The library logs at level Error only, for failures that cost the user a feature.
// Targets are module paths ("quillbeam::memory::api"); levels come from QUILLBEAM_LOG
// (spdlog's syntax, e.g. "off" or "quillbeam::job=off"), default Warn.
#pragma once

#include <string_view>

namespace quillbeam::support {

// Installs the process's logger. A second call is an internal failure.
void install_logger();
bool logger_installed();

// Logs `message` at level Error under `target`. Works (to standard error) even before
// install_logger, so unit tests and early failures are not silenced.
void log_error(std::string_view target, std::string_view message);

// A notice for the user: "=Quillbeam= " + text + "\n", in one write to standard error.
void notice(std::string_view text);

// Writes text to a descriptor, retrying short writes; errors are ignored.
void write_fd(int fd, std::string_view text);

}  // namespace quillbeam::support
