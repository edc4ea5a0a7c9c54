/*
 * Sends diagnostics to standard error by two routes: log_error uses one spdlog logger per target,
 * created on first use, while notice builds a line and passes it straight to write_fd. Both hold a
 * NoTracking guard, so their own allocations are not tracked. install_logger only sets levels,
 * which is why log_error works without it.
 */
#include "support/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "support/failure.h"
#include "support/tracking_gate.h"

namespace quillbeam::support {
namespace {
constinit std::atomic<bool> INSTALLED{false};

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S%.3fZ %l %n] %v", spdlog::pattern_time_type::utc);
  try {
    // Applies the levels read from QUILLBEAM_LOG (or the default) to the new logger.
    spdlog::initialize_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered the same name first: use theirs.
    if (auto existing = spdlog::get(name)) return existing;
  }
  // Also reached when registration threw but no logger of that name is found: the caller still
  // gets a usable, unregistered one.
  return logger;
}
}  // namespace

void install_logger() {
  // The exchange lets exactly one caller through, even when two race.
  if (INSTALLED.exchange(true)) {
    QB_PANIC("attempted to set a logger after the logging system was already initialized");
  }
  NoTracking guard;
  // Set before the variable is read, so Warn stays when it is unset or empty.
  spdlog::set_level(spdlog::level::warn);
  if (const char* levels = std::getenv("QUILLBEAM_LOG"); levels != nullptr && *levels != 0) {
    spdlog::cfg::helpers::load_levels(levels);
  }
}

bool logger_installed() { return INSTALLED.load(); }

void log_error(std::string_view target, std::string_view message) {
  NoTracking guard;
  try {
    logger_for(target)->error("{}", message);
  } catch (...) {
    // Logging must never become the failure.
  }
}

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // An error or a zero-byte write drops the rest of the text.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void notice(std::string_view text) {
  NoTracking guard;
  std::string line;
  // The prefix takes 12 bytes and the newline 1, so the appends never reallocate.
  line.reserve(text.size() + 14);
  line += "=Quillbeam= ";
  line += text;
  line += '\n';
  write_fd(2, line);
}

}  // namespace quillbeam::support
