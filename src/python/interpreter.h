// The running interpreter, behind one interface for every CPython feature version we
// support. Each version's adapter is compiled against that version's own headers and
// chosen once at start-up from the version the running interpreter reports; nothing
// outside src/python/ sees a Python struct. Frames are opaque here: a PyFrameObject up
// to 3.10, an _PyInterpreterFrame from 3.11 on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "memtrack/callstack.h"

namespace quillbeam::python {

// The feature versions one build serves, oldest first.
inline constexpr int OLDEST_SUPPORTED_MINOR = 7;
inline constexpr int NEWEST_SUPPORTED_MINOR = 13;

enum class LineTableFormat : std::uint8_t {
  lnotab,     // 3.7-3.9: (address delta, line delta) byte pairs, addresses in bytes
  linetable,  // 3.10: (address delta, line delta) pairs, -128 for no line
  locations,  // 3.11+: location entries in code units
};

// Where the fault-tolerant sampler finds what it reads; offsets are in bytes, -1 when the
// version has no such field.
struct FrameLayout {
  // Frames are PyFrameObjects (with a type to check); else _PyInterpreterFrames.
  bool frame_objects = true;
  std::size_t frame_size = 0;  // bytes to read from a frame, covering every field below
  std::ptrdiff_t frame_type = -1;
  std::ptrdiff_t frame_back = -1;
  std::ptrdiff_t frame_code = -1;
  // An int (f_lasti, in units of `lasti_unit` bytes) or, when `lasti_pointer`, a pointer
  // to the current code unit.
  std::ptrdiff_t frame_lasti = -1;
  bool lasti_pointer = false;
  int lasti_unit = 1;
  std::ptrdiff_t frame_trace = -1;   // a traced frame keeps f_lineno current itself
  std::ptrdiff_t frame_lineno = -1;
  bool lineno_when_nonzero = false;  // 3.10 trusts f_lineno whenever it is set
  std::ptrdiff_t frame_owner = -1;   // a char
  int cstack_owner = -1;             // owner value of a shim frame on the C stack (3.12+)

  std::size_t code_size = 0;  // bytes to read from a code object
  std::ptrdiff_t code_type = -1;
  std::ptrdiff_t code_first_line = -1;
  std::ptrdiff_t code_extra = -1;
  // Inside the block co_extra points to: its slot count (a Py_ssize_t) and first slot.
  std::ptrdiff_t extra_size = -1;
  std::ptrdiff_t extra_slots = -1;
  std::ptrdiff_t code_line_table = -1;  // a bytes object
  std::ptrdiff_t code_units = -1;       // where the instructions start (3.11+)
  LineTableFormat line_table = LineTableFormat::lnotab;

  std::ptrdiff_t bytes_size = -1;  // ob_size of a bytes object
  std::ptrdiff_t bytes_data = -1;  // ob_sval
};

// One of this thread's own frames as a walk sees it: enough to tell whether it is the
// frame an earlier walk met, at the same place (3.11+: code units from the start; up to
// 3.10: f_lasti), running the same function.
struct OwnFrame {
  const void* frame = nullptr;
  void* code = nullptr;
  void* filename = nullptr;
  void* name = nullptr;
  int first_line = 0;
  int position = -1;

  friend bool operator==(const OwnFrame&, const OwnFrame&) = default;
};

struct Interpreter {
  int minor = 0;
  FrameLayout layout;
  // Start-up, interpreter lock held: our code-object slot (-1 when refused), and the
  // evaluation function that tracks every frame.
  std::ptrdiff_t (*request_code_index)() = nullptr;
  void (*install_eval_function)() = nullptr;
  // Function ids in a code object's extra slot: the stored value (0 = none); setting
  // returns the interpreter's status (0 = stored).
  std::uintptr_t (*code_extra)(const void* code, std::ptrdiff_t index) = nullptr;
  int (*set_code_extra)(void* code, std::ptrdiff_t index, std::uintptr_t value) = nullptr;
  // A code object's co_filename and co_name (borrowed PyObject*) and co_firstlineno.
  void (*code_identity)(void* code, void** filename, void** name, int* first_line) = nullptr;
  // A new code object for the start-up self-test (never released).
  void* (*new_test_code)() = nullptr;
  // This thread's frames, interpreter lock held: the frame's code object (null for a
  // frame that is not Python's own, which the walk skips), its caller and its line.
  void* (*frame_code)(const void* frame) = nullptr;
  const void* (*frame_back)(const void* frame) = nullptr;
  int (*frame_line)(const void* frame) = nullptr;
  // What PyEval_GetFrame returns while `frame` runs.
  const void* (*frame_object)(const void* frame) = nullptr;
  // See run_after_exit_functions below.
  bool (*run_after_exit_functions)(void (*action)()) = nullptr;

  // 3.11+: no evaluation function of ours (it would cost the interpreter its inlined
  // Python-to-Python calls); frames are read from the thread states where a callstack is
  // needed, and function ids are looked up by code object instead of in its extra slot.
  bool frames_from_thread_states = false;
  // This thread's innermost frame; null outside Python. No call into the interpreter.
  const void* (*current_thread_frame)() = nullptr;
  // 3.11+: where a frame of this thread stands in its code (code units from the start; -1
  // when unknown) and the line of such a position, so a walk can remember lines it met.
  int (*frame_position)(const void* frame) = nullptr;
  int (*code_line)(void* code, int position) = nullptr;
  // This thread's frames from `frame` outwards, innermost first, without the
  // interpreter's shim frames: fills at most `capacity` and returns how many there are.
  // The walk ends early after the frame at `stop` (when not null), saying so in `*stopped`.
  std::size_t (*collect_own_frames)(const void* frame, const void* stop, OwnFrame* out, std::size_t capacity,
                                    bool* stopped) = nullptr;
  // 3.11+: the first frame of the chunk of frame memory this thread now runs in, when
  // that is not the thread's first chunk; null otherwise. The interpreter unmaps a chunk
  // when its first frame returns, so while this thread has unmapped nothing, that frame and
  // all it was called from are still there as they were. Null as well once the program
  // has replaced the interpreter's arena allocator (taken at start-up by
  // remember_arena_allocator), whose frees need not unmap.
  const void* (*own_chunk_anchor)() = nullptr;
  // 3.11+: that chunk itself (the address the interpreter mapped it at), on the same terms.
  const void* (*own_chunk)() = nullptr;
  void (*remember_arena_allocator)() = nullptr;
  // Every thread's native id and innermost frame, read fault-tolerantly.
  void (*for_each_thread_frame)(void (*visit)(void* context, std::uint64_t tid, const void* frame),
                                void* context) = nullptr;
  // A code object's identity, read fault-tolerantly: the addresses of its co_filename and
  // co_name objects and its first line. False when unreadable or not a code object.
  bool (*read_code_key)(const void* code, const void** filename, const void** name, int* first_line) = nullptr;
  // A str object's text as UTF-8, read fault-tolerantly.
  bool (*read_text)(const void* text_object, std::string* out) = nullptr;
};

// Runs `action` at interpreter exit, right after the functions registered with atexit
// (which need not keep ours). Caller holds the interpreter lock, after atexit's import.
// Up to 3.9 the interpreter's one exit function is replaced by one that calls it and then
// ours; from 3.10 on the interpreter keeps no such function, and the program's atexit
// registration (made beside this call) is the only one.
bool run_after_exit_functions(void (*action)());

// Reads `size` bytes at `address` of this process into `out` without faulting: false
// when any of them cannot be read.
bool read_memory(const void* address, void* out, std::size_t size);

// The adapter for a feature version of CPython 3, or null when this build has none.
const Interpreter* interpreter_for(int minor);

// "3.11.7 (main, ...)" -> 11; nothing for a text that does not start "3.<minor>.".
std::optional<int> python3_minor_from_version_text(std::string_view version);

// The message for an interpreter we cannot profile, naming the supported versions.
std::string unsupported_version_message(std::string_view running);

// Start-up: chooses the adapter from the running interpreter's Py_GetVersion(). Fails
// (with the message above) for a version outside the supported set.
bool select_running_interpreter(std::string* message);

// The chosen adapter; null before start-up chose one (and without an interpreter).
const Interpreter* running_interpreter();

}  // namespace quillbeam::python
