// One interpreter adapter. This file is compiled once per supported CPython feature
// version, each time against that version's own headers (internal ones where a layout is
// read), and defines that version's INTERPRETER_3_<minor>. Everything here that depends
// on a version's layouts says which versions it is for.
#include <patchlevel.h>
#if PY_VERSION_HEX >= 0x030B0000
#define Py_BUILD_CORE 1
#endif
#include "python/python_api.h"

#if PY_VERSION_HEX >= 0x030B0000
#include <internal/pycore_code.h>
#include <internal/pycore_frame.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "python/frames.h"
#include "python/interpreter.h"

#define QB_CONCAT_(a, b) a##b
#define QB_CONCAT(a, b) QB_CONCAT_(a, b)
#define QB_THIS_INTERPRETER QB_CONCAT(INTERPRETER_3_, PY_MINOR_VERSION)

#if PY_VERSION_HEX >= 0x030C0000
#pragma weak PyUnstable_Code_SetExtra
#pragma weak PyUnstable_Eval_RequestCodeExtraIndex
#endif
#if PY_VERSION_HEX >= 0x03090000
#pragma weak _PyInterpreterState_SetEvalFrameFunc
#endif

#if PY_VERSION_HEX >= 0x03080000 && PY_VERSION_HEX < 0x030A0000
// 3.8 and 3.9 keep their interpreter state in internal headers that do not compile as
// C++ (interpreter_state.c reads it).
#define QB_STATE_NAME(name) QB_CONCAT(name, PY_MINOR_VERSION)
#if PY_VERSION_HEX < 0x03090000
extern "C" void QB_STATE_NAME(quillbeam_set_eval_frame_3_)(PyInterpreterState* interp,
                                                           PyObject* (*eval_frame)(PyFrameObject*, int));
#endif
extern "C" void (**QB_STATE_NAME(quillbeam_exit_function_slot_3_)(PyInterpreterState* interp))(PyObject*);
#endif

namespace quillbeam::python {
namespace {

#if PY_VERSION_HEX >= 0x030B0000
using Frame = _PyInterpreterFrame;
#else
using Frame = PyFrameObject;
#endif

// The interpreter's private layout behind co_extra (the same in every version).
struct CodeObjectExtra {
  Py_ssize_t ce_size;
  void* ce_extras[1];
};

inline std::uintptr_t code_extra_fast(const PyCodeObject* code, std::ptrdiff_t index) {
  // Every frame passes here: read the slot directly, as the interpreter does, without a
  // call through it.
  auto* extra = static_cast<const CodeObjectExtra*>(code->co_extra);
  if (extra == nullptr || index < 0 || index >= extra->ce_size) return 0;
  return reinterpret_cast<std::uintptr_t>(extra->ce_extras[index]);
}

inline PyCodeObject* code_of(const Frame* frame) {
#if PY_VERSION_HEX >= 0x030D0000
  if (frame->owner == FRAME_OWNED_BY_CSTACK) return nullptr;
  PyObject* executable = frame->f_executable;
  return executable != nullptr && PyCode_Check(executable) ? reinterpret_cast<PyCodeObject*>(executable) : nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  // The shim that each run of the evaluation loop puts on the C stack is no call.
  if (frame->owner == FRAME_OWNED_BY_CSTACK) return nullptr;
  return frame->f_code;
#else
  return frame->f_code;
#endif
}

inline void prepare(const Frame* frame) {
  PyCodeObject* code = code_of(frame);
  if (code == nullptr) [[unlikely]] return;
  if (code_extra_fast(code, PYCODE_INDEX.load(std::memory_order_relaxed)) != 0) [[likely]] return;
  prepare_code_for_tracing(code);
}

// The evaluation function: the frame is this thread's innermost while it runs.
#if PY_VERSION_HEX >= 0x030B0000
// 3.11+ installs none (see frames_from_thread_states); this one stays for the record of
// what the hook would be, and is never installed.
#else
// Its own stack frame is paid once per Python call level (a thread with a small stack
// reaches a smaller depth): across the evaluation it keeps the frame pointer and nothing
// else. Whatever else there is to do happens in functions of their own, reached by tail
// calls or on rare paths.
#if PY_VERSION_HEX >= 0x03090000
#define QB_EVAL_PARAMETERS PyThreadState *tstate, Frame *frame, int throwflag
#define QB_EVAL_ARGUMENTS tstate, frame, throwflag
#else
#define QB_EVAL_PARAMETERS Frame *frame, int throwflag
#define QB_EVAL_ARGUMENTS frame, throwflag
#endif

bool has_function_id(const Frame* frame) {
  return code_extra_fast(frame->f_code, PYCODE_INDEX.load(std::memory_order_relaxed)) != 0;
}

[[gnu::noinline, gnu::cold]] void leave_python(FrameSlot* slot) noexcept {
  try {
    ALL_THREAD_FRAMES().pop_frame(*slot, nullptr);
  } catch (...) {
  }
}

// After a frame's evaluation: the slot goes back to the caller's frame; leaving Python
// altogether unregisters the thread.
[[gnu::noinline]] PyObject* frame_returned(Frame* frame, PyObject* result) noexcept {
  detail::frame_left();
  Frame* caller = frame->f_back;
  FrameSlot* slot = detail::CURRENT_FRAME;
  if (caller != nullptr) [[likely]] {
    slot->store(caller, std::memory_order_release);
  } else {
    leave_python(slot);
  }
  return result;
}

// A code object's first evaluation (it gets its function id), or a thread entering
// Python from native code (it registers, and gets its slot on its first frame).
[[gnu::noinline, gnu::cold]] PyObject* eval_rare(QB_EVAL_PARAMETERS) noexcept {
  // Both are containment boundaries: no failure of ours reaches the program.
  try {
    prepare(frame);
  } catch (...) {
  }
  try {
    ALL_THREAD_FRAMES().push_frame(current_frame_slot(), frame);
  } catch (...) {
  }
  detail::frame_entered();
  PyObject* result = _PyEval_EvalFrameDefault(QB_EVAL_ARGUMENTS);
  return frame_returned(frame, result);
}

PyObject* eval_wrapper(QB_EVAL_PARAMETERS) noexcept {
  FrameSlot* slot = detail::CURRENT_FRAME;
  if (slot == nullptr || slot->load(std::memory_order_relaxed) == nullptr || !has_function_id(frame)) [[unlikely]] {
    return eval_rare(QB_EVAL_ARGUMENTS);
  }
  slot->store(frame, std::memory_order_release);
  detail::frame_entered();
  PyObject* result = _PyEval_EvalFrameDefault(QB_EVAL_ARGUMENTS);
  return frame_returned(frame, result);
}
#endif

void install_eval_function() {
#if PY_VERSION_HEX >= 0x030B0000
  // Never asked for (frames_from_thread_states).
#elif PY_VERSION_HEX >= 0x03090000
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), &eval_wrapper);
#elif PY_VERSION_HEX >= 0x03080000
  QB_STATE_NAME(quillbeam_set_eval_frame_3_)(PyInterpreterState_Main(), &eval_wrapper);
#else
  PyInterpreterState_Main()->eval_frame = &eval_wrapper;
#endif
}

#if PY_VERSION_HEX < 0x030A0000
constexpr int kMaxExitActions = 4;
void (*PREVIOUS_EXIT_FUNCTION)(PyObject*) = nullptr;
void (*EXIT_ACTIONS[kMaxExitActions])() = {};
int EXIT_ACTION_COUNT = 0;

void run_exit_functions_then_ours(PyObject* atexit_module) {
  if (PREVIOUS_EXIT_FUNCTION != nullptr) PREVIOUS_EXIT_FUNCTION(atexit_module);
  // The atexit module leaves the last handler's exception pending: our actions run
  // Python code of their own, and the interpreter clears what is pending afterwards.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  for (int i = 0; i < EXIT_ACTION_COUNT; ++i) EXIT_ACTIONS[i]();
  PyErr_Restore(type, value, traceback);
}
#endif

bool hook_exit_functions(void (*action)()) {
#if PY_VERSION_HEX >= 0x030A0000
  // No exit function of the interpreter's to stand in for: the atexit registration the
  // caller made is what runs the action.
  (void)action;
  return true;
#else
  // The interpreter calls one exit function of the main interpreter (the atexit
  // module's) once its threads have ended and while everything is still intact. Ours
  // takes its place and calls it first, so the program's exit handlers run as they
  // would, and our actions run after them whatever the program did to the registry.
  PyInterpreterState* interp = PyInterpreterState_Main();
  if (interp == nullptr || EXIT_ACTION_COUNT == kMaxExitActions) return false;
#if PY_VERSION_HEX >= 0x03080000
  void (**exit_function)(PyObject*) = QB_STATE_NAME(quillbeam_exit_function_slot_3_)(interp);
#else
  void (**exit_function)(PyObject*) = &interp->pyexitfunc;
#endif
  if (*exit_function != &run_exit_functions_then_ours) {
    PREVIOUS_EXIT_FUNCTION = *exit_function;
    *exit_function = &run_exit_functions_then_ours;
  }
  EXIT_ACTIONS[EXIT_ACTION_COUNT++] = action;
  return true;
#endif
}

std::ptrdiff_t request_code_index() {
  // No free function: the slot holds a plain number, nothing to release.
#if PY_VERSION_HEX >= 0x030C0000
  return PyUnstable_Eval_RequestCodeExtraIndex(nullptr);
#else
  return _PyEval_RequestCodeExtraIndex(nullptr);
#endif
}

std::uintptr_t code_extra(const void* code, std::ptrdiff_t index) {
  return code_extra_fast(static_cast<const PyCodeObject*>(code), index);
}

int set_code_extra(void* code_object, std::ptrdiff_t index, std::uintptr_t value) {
  // The interpreter's own setter widens the array to every slot requested so far, and
  // when a code object dies it calls each covered slot's free function, empty or not: a
  // program's slot requested after ours would see calls for code objects it never
  // touched (at exit too, when its callback is gone). Cover our slot and no more. (The
  // array's layout and its release with PyMem_Free are the same in every version.)
  if (index < 0) return -1;
  auto* code = static_cast<PyCodeObject*>(code_object);
  auto* extra = static_cast<CodeObjectExtra*>(code->co_extra);
  if (extra == nullptr || extra->ce_size <= index) {
    Py_ssize_t first_new = extra == nullptr ? 0 : extra->ce_size;
    auto* grown = static_cast<CodeObjectExtra*>(
        PyMem_Realloc(extra, sizeof(CodeObjectExtra) + static_cast<std::size_t>(index) * sizeof(void*)));
    if (grown == nullptr) return -1;
    for (Py_ssize_t i = first_new; i <= index; ++i) grown->ce_extras[i] = nullptr;
    grown->ce_size = index + 1;
    code->co_extra = grown;
    extra = grown;
  }
  // Our slot has no free function: a value it replaces needs no release.
  extra->ce_extras[index] = reinterpret_cast<void*>(value);
  return 0;
}

void code_identity(void* code_object, void** filename, void** name, int* first_line) {
  auto* code = static_cast<PyCodeObject*>(code_object);
  *filename = code->co_filename;
  *name = code->co_name;
  *first_line = code->co_firstlineno;
}

void* new_test_code() { return PyCode_NewEmpty("test", "func", 1); }

void* frame_code(const void* frame) { return code_of(static_cast<const Frame*>(frame)); }

const void* frame_back(const void* frame) {
#if PY_VERSION_HEX >= 0x030B0000
  return static_cast<const Frame*>(frame)->previous;
#else
  return static_cast<const Frame*>(frame)->f_back;
#endif
}

#if PY_VERSION_HEX >= 0x030B0000
int frame_position(const void* frame_address) {
  const auto* frame = static_cast<const Frame*>(frame_address);
  PyCodeObject* code = code_of(frame);
  if (code == nullptr) return -1;
#if PY_VERSION_HEX >= 0x030D0000
  const _Py_CODEUNIT* current = frame->instr_ptr;
#else
  const _Py_CODEUNIT* current = frame->prev_instr;
#endif
  return static_cast<int>(current - _PyCode_CODE(code));
}

std::size_t collect_own_frames(const void* frame_address, const void* stop, OwnFrame* out, std::size_t capacity,
                               bool* stopped) {
  // One call for the whole chain: a deep stack is walked at every reported mapping.
  std::size_t count = 0;
  *stopped = false;
  for (const auto* frame = static_cast<const Frame*>(frame_address); frame != nullptr; frame = frame->previous) {
    PyCodeObject* code = code_of(frame);
    if (code == nullptr) continue;
    if (count < capacity) {
#if PY_VERSION_HEX >= 0x030D0000
      const _Py_CODEUNIT* current = frame->instr_ptr;
#else
      const _Py_CODEUNIT* current = frame->prev_instr;
#endif
      out[count] = OwnFrame{frame, code, code->co_filename, code->co_name, code->co_firstlineno,
                            static_cast<int>(current - _PyCode_CODE(code))};
    }
    ++count;
    if (frame == stop) {
      *stopped = true;
      break;
    }
  }
  return count;
}

#else
std::size_t collect_own_frames(const void* frame_address, const void* stop, OwnFrame* out, std::size_t capacity,
                               bool* stopped) {
  // One call for the whole chain, down to the anchor at most.
  std::size_t count = 0;
  *stopped = false;
  for (const auto* frame = static_cast<const Frame*>(frame_address); frame != nullptr; frame = frame->f_back) {
    PyCodeObject* code = frame->f_code;
    if (count < capacity) {
      out[count] = OwnFrame{frame, code, code->co_filename, code->co_name, code->co_firstlineno, frame->f_lasti};
    }
    ++count;
    if (frame == stop) {
      *stopped = true;
      break;
    }
  }
  return count;
}
#endif

#if PY_VERSION_HEX >= 0x030B0000
// The arena allocator the interpreter started with: its frees unmap.
constinit PyObjectArenaAllocator START_ARENA_ALLOCATOR = {};

void remember_arena_allocator() { PyObject_GetArenaAllocator(&START_ARENA_ALLOCATOR); }

// This thread's current chunk of frame memory, when returning from its first frame unmaps
// it: not the thread's first chunk, and the arena allocator still the one it started with.
const _PyStackChunk* own_unmapping_chunk() {
  PyThreadState* tstate = PyGILState_GetThisThreadState();
  if (tstate == nullptr) return nullptr;
  const _PyStackChunk* chunk = tstate->datastack_chunk;
  // The first chunk is never unmapped while the thread lives, and its first frame sits one
  // slot in: no frame of it can serve.
  if (chunk == nullptr || chunk->previous == nullptr) return nullptr;
  PyObjectArenaAllocator arena;
  PyObject_GetArenaAllocator(&arena);
  if (arena.free != START_ARENA_ALLOCATOR.free || arena.ctx != START_ARENA_ALLOCATOR.ctx) return nullptr;
  return chunk;
}

const void* own_chunk_anchor() {
  const _PyStackChunk* chunk = own_unmapping_chunk();
  return chunk != nullptr ? &chunk->data[0] : nullptr;
}

const void* own_chunk() { return own_unmapping_chunk(); }

int code_line(void* code, int position) {
  return PyCode_Addr2Line(static_cast<PyCodeObject*>(code), position * static_cast<int>(sizeof(_Py_CODEUNIT)));
}
#endif

int frame_line(const void* frame_address) {
#if PY_VERSION_HEX >= 0x030B0000
  PyCodeObject* code = code_of(static_cast<const Frame*>(frame_address));
  if (code == nullptr) return 0;
  return code_line(code, frame_position(frame_address));
#else
  return PyFrame_GetLineNumber(const_cast<Frame*>(static_cast<const Frame*>(frame_address)));
#endif
}

const void* frame_object(const void* frame) {
#if PY_VERSION_HEX >= 0x030B0000
  return static_cast<const Frame*>(frame)->frame_obj;
#else
  return frame;
#endif
}

#if PY_VERSION_HEX >= 0x030B0000
// The innermost frame a thread state points at (3.11/3.12 through the C frame record).
const void* thread_state_frame(const PyThreadState& tstate) {
#if PY_VERSION_HEX >= 0x030D0000
  return tstate.current_frame;
#else
  _PyCFrame cframe;
  if (!read_memory(tstate.cframe, &cframe, sizeof cframe)) return nullptr;
  return cframe.current_frame;
#endif
}

const void* current_thread_frame() {
  // This thread's own state (also while it runs without the interpreter lock), from the
  // interpreter's thread-local key: no call into the interpreter proper.
  PyThreadState* tstate = PyGILState_GetThisThreadState();
  if (tstate == nullptr) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  return tstate->current_frame;
#else
  return tstate->cframe != nullptr ? tstate->cframe->current_frame : nullptr;
#endif
}

void for_each_thread_frame(void (*visit)(void* context, std::uint64_t tid, const void* frame), void* context) {
  // Threads come and go while we read: every thread state is read fault-tolerantly and
  // the list is bounded, so a freed or reused one costs at most this sample's entry.
  PyInterpreterState* interp = PyInterpreterState_Main != nullptr ? PyInterpreterState_Main() : nullptr;
  if (interp == nullptr) return;
  const PyThreadState* address = PyInterpreterState_ThreadHead(interp);
  for (int n = 0; address != nullptr && n < 100000; ++n) {
    PyThreadState tstate;
    if (!read_memory(address, &tstate, sizeof tstate)) return;
    if (const void* frame = thread_state_frame(tstate)) visit(context, tstate.native_thread_id, frame);
    address = tstate.next;
  }
}

bool read_code_key(const void* code_address, const void** filename, const void** name, int* first_line) {
  PyCodeObject code;
  if (!read_memory(code_address, &code, sizeof code)) return false;
  if (Py_TYPE(&code) != &PyCode_Type) return false;
  *filename = code.co_filename;
  *name = code.co_name;
  *first_line = code.co_firstlineno;
  return true;
}

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // a lone surrogate, replaced as a lossy conversion would
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool read_text(const void* object, std::string* out) {
  // Names and file names are compact strings: their characters follow the header.
  PyCompactUnicodeObject text;
  if (!read_memory(object, &text, sizeof(PyASCIIObject))) return false;
  const PyASCIIObject& head = text._base;
  if (Py_TYPE(&head) != &PyUnicode_Type || !head.state.compact) return false;
  Py_ssize_t length = head.length;
  if (length < 0 || length > (1 << 16)) return false;
  if (head.state.ascii) {
    out->resize(static_cast<std::size_t>(length));
    return read_memory(static_cast<const char*>(object) + sizeof(PyASCIIObject), out->data(), out->size());
  }
  unsigned kind = head.state.kind;
  if (kind != 1 && kind != 2 && kind != 4) return false;
  std::string units(static_cast<std::size_t>(length) * kind, '\0');
  if (!read_memory(static_cast<const char*>(object) + sizeof(PyCompactUnicodeObject), units.data(), units.size())) {
    return false;
  }
  out->clear();
  for (Py_ssize_t i = 0; i < length; ++i) {
    std::uint32_t c = 0;
    if (kind == 1) c = static_cast<unsigned char>(units[i]);
    if (kind == 2) c = reinterpret_cast<const std::uint16_t*>(units.data())[i];
    if (kind == 4) c = reinterpret_cast<const std::uint32_t*>(units.data())[i];
    append_utf8(*out, c);
  }
  return true;
}
#endif

constexpr std::ptrdiff_t type_offset = offsetof(PyObject, ob_type);

FrameLayout layout() {
  FrameLayout l;
  auto end = [&l](std::ptrdiff_t offset, std::size_t size) {
    l.frame_size = std::max(l.frame_size, static_cast<std::size_t>(offset) + size);
  };
#if PY_VERSION_HEX >= 0x030B0000
  l.frame_objects = false;
  l.frame_back = offsetof(Frame, previous);
#if PY_VERSION_HEX >= 0x030D0000
  l.frame_code = offsetof(Frame, f_executable);
  l.frame_lasti = offsetof(Frame, instr_ptr);
#else
  l.frame_code = offsetof(Frame, f_code);
  l.frame_lasti = offsetof(Frame, prev_instr);
#endif
  l.lasti_pointer = true;
  l.lasti_unit = sizeof(_Py_CODEUNIT);
  l.frame_owner = offsetof(Frame, owner);
#if PY_VERSION_HEX >= 0x030C0000
  l.cstack_owner = FRAME_OWNED_BY_CSTACK;
#endif
  end(l.frame_owner, 1);
  l.code_units = offsetof(PyCodeObject, co_code_adaptive);
  l.line_table = LineTableFormat::locations;
  l.code_line_table = offsetof(PyCodeObject, co_linetable);
#else
  l.frame_objects = true;
  l.frame_type = type_offset;
  l.frame_back = offsetof(Frame, f_back);
  l.frame_code = offsetof(Frame, f_code);
  l.frame_lasti = offsetof(Frame, f_lasti);
  l.frame_trace = offsetof(Frame, f_trace);
  l.frame_lineno = offsetof(Frame, f_lineno);
  end(l.frame_lasti, sizeof(int));
  end(l.frame_lineno, sizeof(int));
  end(l.frame_trace, sizeof(void*));
#if PY_VERSION_HEX >= 0x030A0000
  l.lasti_unit = sizeof(_Py_CODEUNIT);
  l.lineno_when_nonzero = true;
  l.line_table = LineTableFormat::linetable;
  l.code_line_table = offsetof(PyCodeObject, co_linetable);
#else
  l.lasti_unit = 1;
  l.line_table = LineTableFormat::lnotab;
  l.code_line_table = offsetof(PyCodeObject, co_lnotab);
#endif
#endif
  end(l.frame_back, sizeof(void*));
  end(l.frame_code, sizeof(void*));
  end(l.frame_lasti, sizeof(void*));
  l.code_type = type_offset;
  l.code_first_line = offsetof(PyCodeObject, co_firstlineno);
  l.code_extra = offsetof(PyCodeObject, co_extra);
  l.extra_size = offsetof(CodeObjectExtra, ce_size);
  l.extra_slots = offsetof(CodeObjectExtra, ce_extras);
  l.code_size = std::max({sizeof(PyObject), offsetof(PyCodeObject, co_firstlineno) + sizeof(int),
                          offsetof(PyCodeObject, co_extra) + sizeof(void*),
                          static_cast<std::size_t>(l.code_line_table) + sizeof(void*)});
  l.bytes_size = offsetof(PyVarObject, ob_size);
  l.bytes_data = offsetof(PyBytesObject, ob_sval);
  return l;
}

}  // namespace

extern const Interpreter QB_THIS_INTERPRETER;
const Interpreter QB_THIS_INTERPRETER = {
    .minor = PY_MINOR_VERSION,
    .layout = layout(),
    .request_code_index = &request_code_index,
    .install_eval_function = &install_eval_function,
    .code_extra = &code_extra,
    .set_code_extra = &set_code_extra,
    .code_identity = &code_identity,
    .new_test_code = &new_test_code,
    .frame_code = &frame_code,
    .frame_back = &frame_back,
    .frame_line = &frame_line,
    .frame_object = &frame_object,
    .run_after_exit_functions = &hook_exit_functions,
#if PY_VERSION_HEX >= 0x030B0000
    .frames_from_thread_states = true,
    .current_thread_frame = &current_thread_frame,
    .frame_position = &frame_position,
    .code_line = &code_line,
#endif
    .collect_own_frames = &collect_own_frames,
#if PY_VERSION_HEX >= 0x030B0000
    .own_chunk_anchor = &own_chunk_anchor,
    .own_chunk = &own_chunk,
    .remember_arena_allocator = &remember_arena_allocator,
    .for_each_thread_frame = &for_each_thread_frame,
    .read_code_key = &read_code_key,
    .read_text = &read_text,
#endif
};

}  // namespace quillbeam::python
