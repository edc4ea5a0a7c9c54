#include "python/callstacks.h"

#include <mutex>

#include <boost/unordered/unordered_flat_map.hpp>

#include "intercept/native_threads.h"
#include "python/frames.h"
#include "python/interpreter.h"
#include "python/python_api.h"
#include "state/function_ids.h"
#include "state/update_state.h"
#include "support/failure.h"
#include "support/text.h"
#include "support/util.h"
#include "support/wording.h"

namespace quillbeam::python {
namespace {

std::string code_text(PyObject* object) {
  if (object == nullptr || !PyUnicode_Check(object)) return std::string();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    // Lone surrogates cannot be UTF-8: replace them as a lossy conversion would.
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(object, "utf-8", "replace");
    if (bytes == nullptr) {
      PyErr_Clear();
      return std::string();
    }
    std::string out(PyBytes_AsString(bytes), static_cast<size_t>(PyBytes_Size(bytes)));
    Py_DECREF(bytes);
    return out;
  }
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

memtrack::FunctionId set_code_object_function_id(const support::NoTracking& guard, void* code) {
  const Interpreter& interpreter = *running_interpreter();
  void *filename_object = nullptr, *name_object = nullptr;
  int first_line = 0;
  interpreter.code_identity(code, &filename_object, &name_object, &first_line);
  std::string filename = code_text(static_cast<PyObject*>(filename_object));
  std::string function = code_text(static_cast<PyObject*>(name_object));
  memtrack::FunctionId id = state::calculate_and_register_function_id(
      guard, std::move(filename), std::move(function), static_cast<std::uint32_t>(first_line));
  std::uint64_t stored = support::saturating_add(id.as_u64(), 1);
  int rc = interpreter.set_code_extra(code, PYCODE_INDEX.load(std::memory_order_relaxed), stored);
  QB_ASSERT(rc == 0, support::wording::VALUES_DIFFER, rc, 0);
  return id;
}

std::optional<memtrack::FunctionId> get_code_object_function_id(const void* code) {
  std::uintptr_t value = running_interpreter()->code_extra(code, PYCODE_INDEX.load(std::memory_order_relaxed));
  if (value == 0) return std::nullopt;
  return memtrack::FunctionId(value - 1);
}

namespace {
struct CodeKey {
  const void* filename = nullptr;
  const void* name = nullptr;
  int first_line = 0;
  friend bool operator==(const CodeKey&, const CodeKey&) = default;
};

struct CachedFunction {
  CodeKey key;
  std::uint64_t id = 0;
};

struct FunctionIdCache {
  std::mutex mutex;
  boost::unordered_flat_map<const void*, CachedFunction> by_code;
};

FunctionIdCache& FUNCTION_ID_CACHE() {
  // Never destroyed: threads may look ids up while the process exits.
  static FunctionIdCache* cache = [] {
    support::NoTracking guard;
    return new FunctionIdCache();
  }();
  return *cache;
}

// Bounds the cache in a program that makes code objects without end (exec in a loop).
constexpr std::size_t kMaxCachedFunctions = 1 << 20;
}  // namespace

void lock_function_id_cache_for_fork() { FUNCTION_ID_CACHE().mutex.lock(); }
void unlock_function_id_cache_after_fork() { FUNCTION_ID_CACHE().mutex.unlock(); }

namespace {
std::uint64_t function_id_of_key(const Interpreter* interpreter, const void* code, const CodeKey& key) {
  support::NoTracking guard;
  FunctionIdCache& cache = FUNCTION_ID_CACHE();
  {
    std::lock_guard lock(cache.mutex);
    auto found = cache.by_code.find(code);
    if (found != cache.by_code.end() && found->second.key == key) return found->second.id;
  }
  std::string filename, function;
  // Text that cannot be read (a string of another kind) stays empty, as the lossy
  // conversion of the evaluation function's path leaves what it cannot convert.
  if (!interpreter->read_text(key.filename, &filename)) filename.clear();
  if (!interpreter->read_text(key.name, &function)) function.clear();
  memtrack::FunctionId id = state::calculate_and_register_function_id(
      guard, std::move(filename), std::move(function), static_cast<std::uint32_t>(key.first_line));
  std::lock_guard lock(cache.mutex);
  if (cache.by_code.size() >= kMaxCachedFunctions) cache.by_code.clear();
  cache.by_code[code] = CachedFunction{key, id.as_u64()};
  return id.as_u64();
}
}  // namespace

std::uint64_t function_id_of_code(const void* code) {
  const Interpreter* interpreter = running_interpreter();
  if (interpreter == nullptr || interpreter->read_code_key == nullptr) return UNKNOWN_FUNCTION_ID;
  CodeKey key;
  if (!interpreter->read_code_key(code, &key.filename, &key.name, &key.first_line)) return UNKNOWN_FUNCTION_ID;
  return function_id_of_key(interpreter, code, key);
}

namespace {
// The shared cache takes a lock per look-up, and a deep stack is walked at every sampled
// allocation: each thread first asks a small cache of its own.
struct OwnFunctionEntry {
  const void* code;
  CodeKey key;
  std::uint64_t id;
};
constexpr std::size_t kOwnFunctionEntries = 64;
constinit thread_local OwnFunctionEntry OWN_FUNCTIONS[kOwnFunctionEntries] [[gnu::tls_model("initial-exec")]] = {};
}  // namespace

std::uint64_t function_id_of_own_code(void* code) {
  // The code object of one of this thread's own live frames: the frame holds it, and no
  // other thread changes this thread's frames, so its fields are read as they are. A
  // fault-tolerant read costs a system call per frame.
  const Interpreter* interpreter = running_interpreter();
  if (interpreter == nullptr) return UNKNOWN_FUNCTION_ID;
  CodeKey key;
  void *filename = nullptr, *name = nullptr;
  interpreter->code_identity(code, &filename, &name, &key.first_line);
  key.filename = filename;
  key.name = name;
  auto slot = reinterpret_cast<std::uintptr_t>(code) >> 4;
  OwnFunctionEntry& entry = OWN_FUNCTIONS[(slot ^ (slot >> 7)) % kOwnFunctionEntries];
  if (entry.code == code && entry.key == key) return entry.id;
  std::uint64_t id = function_id_of_key(interpreter, code, key);
  // Unknown ids are asked again: they may come from a moment the shared cache was full.
  if (id != UNKNOWN_FUNCTION_ID) entry = OwnFunctionEntry{code, key, id};
  return id;
}

state::CallstackFingerprint get_current_thread_callstack_fingerprint(const support::NoTracking& guard) {
  const void* frame = current_python_frame();
  memtrack::Callstack callstack;
  if (frame == nullptr) {
    // Outside Python: the native library that started the thread, or nothing for ours.
    if (auto native = intercept::get_current_thread_callstack()) callstack = std::move(*native);
  } else if (walks_own_frames()) {
    state::CallstackFingerprint fingerprint = walk_own_callstack(frame);
    // The checking build holds the remembered walk to the plain hash of the callstack.
    QB_CHECKING_ASSERT(fingerprint == state::callstack_fingerprint(walked_callstack()),
                       "a remembered walk's fingerprint differs from its callstack's");
    if (state::LOCAL_PROCESS_FINGERPRINT_REGISTRY().maybe_register(fingerprint)) {
      state::UPDATE_STATE.register_callstack(guard, fingerprint, walked_callstack());
    }
    return fingerprint;
  } else {
    callstack = get_callstack(frame);
  }
  state::CallstackFingerprint fingerprint = state::callstack_fingerprint(callstack);
  if (state::LOCAL_PROCESS_FINGERPRINT_REGISTRY().maybe_register(fingerprint)) {
    state::UPDATE_STATE.register_callstack(guard, fingerprint, std::move(callstack));
  }
  return fingerprint;
}

}  // namespace quillbeam::python
