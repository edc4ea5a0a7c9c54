#include "python/interpreter.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "python/python_api.h"
#include "state/update_state.h"

// Each adapter is its own object, compiled against its version's headers; a version
// whose headers were not found when the library was built has none (QB_ADAPTER_3_<minor>
// names the ones built).
#define QB_ADAPTER(minor) QB_ADAPTER_IF(QB_ADAPTER_3_##minor, minor)
#define QB_ADAPTER_IF(built, minor) QB_ADAPTER_IF_(built, minor)
#define QB_ADAPTER_IF_(built, minor) QB_ADAPTER_##built(minor)
#define QB_ADAPTER_1(minor) &INTERPRETER_3_##minor
#define QB_ADAPTER_QB_ADAPTER_3_7(minor) nullptr
#define QB_ADAPTER_QB_ADAPTER_3_8(minor) nullptr
#define QB_ADAPTER_QB_ADAPTER_3_9(minor) nullptr
#define QB_ADAPTER_QB_ADAPTER_3_10(minor) nullptr
#define QB_ADAPTER_QB_ADAPTER_3_11(minor) nullptr
#define QB_ADAPTER_QB_ADAPTER_3_12(minor) nullptr
#define QB_ADAPTER_QB_ADAPTER_3_13(minor) nullptr

namespace quillbeam::python {

extern const Interpreter INTERPRETER_3_7, INTERPRETER_3_8, INTERPRETER_3_9, INTERPRETER_3_10, INTERPRETER_3_11,
    INTERPRETER_3_12, INTERPRETER_3_13;

namespace {
constinit std::atomic<const Interpreter*> RUNNING{nullptr};
}  // namespace

const Interpreter* interpreter_for(int minor) {
  switch (minor) {
    case 7: return QB_ADAPTER(7);
    case 8: return QB_ADAPTER(8);
    case 9: return QB_ADAPTER(9);
    case 10: return QB_ADAPTER(10);
    case 11: return QB_ADAPTER(11);
    case 12: return QB_ADAPTER(12);
    case 13: return QB_ADAPTER(13);
    default: return nullptr;
  }
}

std::optional<int> python3_minor_from_version_text(std::string_view version) {
  if (!version.starts_with("3.")) return std::nullopt;
  version.remove_prefix(2);
  int minor = -1;
  auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), minor);
  if (error != std::errc() || end == version.data() || minor < 0) return std::nullopt;
  // "3.11.7", "3.13.0rc1", "3.12+" all name a feature version; "3.1x" does not.
  if (end != version.data() + version.size() && (*end < '0' || *end > '9') && *end != '.' && *end != '+' &&
      *end != 'a' && *end != 'b' && *end != 'r' && *end != ' ') {
    return std::nullopt;
  }
  return minor;
}

std::string unsupported_version_message(std::string_view running) {
  std::string supported;
  for (int minor = OLDEST_SUPPORTED_MINOR; minor <= NEWEST_SUPPORTED_MINOR; ++minor) {
    if (interpreter_for(minor) == nullptr) continue;
    if (!supported.empty()) supported += ", ";
    supported += fmt::format("3.{}", minor);
  }
  return fmt::format("=Quillbeam= Python {} is not supported: Quillbeam profiles CPython {} only.",
                     running.empty() ? std::string_view("of an unknown version") : running, supported);
}

bool select_running_interpreter(std::string* message) {
  // The version the running interpreter reports, never the one we were compiled with.
  const char* text = Py_GetVersion != nullptr ? Py_GetVersion() : nullptr;
  std::string_view version = text != nullptr ? std::string_view(text) : std::string_view();
  std::string_view number = version.substr(0, version.find(' '));
  std::optional<int> minor = python3_minor_from_version_text(version);
  const Interpreter* interpreter = minor ? interpreter_for(*minor) : nullptr;
  if (interpreter == nullptr) {
    if (message != nullptr) *message = unsupported_version_message(number);
    return false;
  }
  RUNNING.store(interpreter, std::memory_order_release);
  return true;
}

const Interpreter* running_interpreter() { return RUNNING.load(std::memory_order_acquire); }

bool run_after_exit_functions(void (*action)()) {
  const Interpreter* interpreter = running_interpreter();
  return interpreter != nullptr && interpreter->run_after_exit_functions(action);
}

bool read_memory(const void* address, void* out, std::size_t size) {
  if (size == 0) return true;
  if (address == nullptr) return false;
  iovec local{out, size};
  iovec remote{const_cast<void*>(address), size};
  // The cached pid: the sampler reads every field of a deep stack this way, and each
  // getpid would be a second system call per field.
  auto pid = static_cast<pid_t>(state::PID().value);
  ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
  return got == static_cast<ssize_t>(size);
}

}  // namespace quillbeam::python
