// The extension module _quillbeam_jobs: how Python code drives jobs.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "job/current_job.h"
#include "python/python_api.h"
#include "python/snippets.h"
#include "job/settings.h"
#include "state/process_role.h"
#include "state/update_state.h"
#include "support/failure.h"
#include "support/profiling_broken.h"
#include "support/tracking_gate.h"

#define QB_EXPORT extern "C" __attribute__((visibility("default")))

namespace quillbeam::job {
namespace {

// Every Python-callable function is a containment boundary: a failure of ours becomes a
// Python exception, never a crash.
template <class F>
PyObject* boundary(F&& body) {
  try {
    return body();
  } catch (const support::InternalFailure& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::exception& e) {
    support::note_foreign_exception(e.what());
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal failure");
  }
  return nullptr;
}

PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

std::optional<std::string> optional_text(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  PyObject* text = PyObject_Str(object);  // accepts str and path-like objects alike
  if (text == nullptr) return std::nullopt;
  PyObject* fs = nullptr;
  std::optional<std::string> out;
  if (PyObject_HasAttrString(object, "__fspath__")) {
    fs = PyOS_FSPath(object);
  }
  const char* utf8 = PyUnicode_AsUTF8(fs != nullptr ? fs : text);
  if (utf8 != nullptr) out = std::string(utf8);
  PyErr_Clear();
  Py_XDECREF(fs);
  Py_DECREF(text);
  return out;
}

PyObject* set_job_id(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"job_id", nullptr};
  const char* job_id = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s", const_cast<char**>(names), &job_id)) return nullptr;
  return boundary([&] {
    support::NoTracking guard;
    JobSessionSlot& session = JOB_SESSION();
    std::lock_guard lock(session.mutex);
    if (session.job) session.job->job_id = std::string(job_id);
    return none();
  });
}

// Where a job started from Python without an output directory keeps its report: a fresh
// "quillbeam-report-<time>" directory in the current directory, as the command line
// does, unless no report is wanted or the report goes to the service. Made here, so two
// jobs never share one.
Result<std::optional<std::string>> default_output_directory() {
  const JobSettings* settings = job_settings();
  if (settings == nullptr || !settings->generate_report || settings->credentials) return std::nullopt;
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::error_code error;
  std::filesystem::path base = std::filesystem::current_path(error);
  if (error) return support::fail("Failed to find the current directory for the report: " + error.message());
  for (int n = 1; n < 1000; ++n) {
    std::string name = n == 1 ? fmt::format("quillbeam-report-{}", stamp)
                              : fmt::format("quillbeam-report-{}-{}", stamp, n);
    std::filesystem::path candidate = base / name;
    if (::mkdir(candidate.c_str(), 0777) == 0) return std::optional<std::string>(candidate.string());
    if (errno != EEXIST) {
      return support::fail(fmt::format("Failed to create the report directory {}: {}", candidate.string(),
                                        std::strerror(errno)));
    }
  }
  return support::fail("Failed to create a report directory: too many in " + base.string());
}

PyObject* start_job_py(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"job_id", "output_path", nullptr};
  // None (the Python API's default) starts a job without an id, as the command line does.
  const char* job_id = nullptr;
  PyObject* output_path = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "z|O", const_cast<char**>(names), &job_id, &output_path)) {
    return nullptr;
  }
  std::optional<std::string> path = optional_text(output_path);
  return boundary([&]() -> PyObject* {
    std::optional<std::string> made;
    if (!path) {
      auto fresh = default_output_directory();
      if (!fresh) {
        PyErr_SetString(PyExc_RuntimeError, fresh.error().outer().c_str());
        return nullptr;
      }
      path = made = std::move(*fresh);
    }
    std::optional<std::string> id;
    if (job_id != nullptr) id = std::string(job_id);
    auto started = start_job(std::move(id), std::move(path));
    if (!started && made) ::rmdir(made->c_str());
    if (!started) {
      PyErr_SetString(PyExc_RuntimeError, started.error().outer().c_str());
      return nullptr;
    }
    return none();
  });
}

PyObject* finish_job_py(PyObject*, PyObject*) {
  return boundary([&] {
    if (!support::PROFILING_BROKEN.is_broken()) finish_job();
    return none();
  });
}

PyObject* job_status(PyObject*, PyObject*) {
  return boundary([&]() -> PyObject* {
    support::NoTracking guard;
    // The session lock is taken while this thread holds the interpreter lock, as every
    // job call takes it; so it must never be held while the interpreter lock is let go.
    // Copy what the answer needs, then ask the state thread without the session lock.
    struct Snapshot {
      std::optional<std::string> job_id;
      std::optional<service::JobSession> session;
      std::string combo_key;
    };
    std::optional<Snapshot> job;
    {
      JobSessionSlot& session = JOB_SESSION();
      std::lock_guard lock(session.mutex);
      if (session.job) job = Snapshot{session.job->job_id, session.job->session, session.job->combo_key};
    }
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    auto set = [&](const char* key, PyObject* value) {
      if (value == nullptr) return false;
      int rc = PyDict_SetItemString(dict, key, value);
      Py_DECREF(value);
      return rc == 0;
    };
    bool ok = true;
    if (!job) {
      ok = set("in_job", PyBool_FromLong(0));
    } else {
      auto memory = state::UPDATE_STATE.get_current_allocated_memory(guard);
      unsigned long long peak_kb = memory ? memory->peak_bytes / 1024 : 0;
      ok = set("in_job", PyBool_FromLong(1)) &&
           set("id", PyUnicode_FromString(job->job_id ? job->job_id->c_str() : "Not set")) &&
           set("peak_memory_kb", PyLong_FromUnsignedLongLong(peak_kb));
      std::optional<service::CreateJobResult> info;
      if (job->session) info = job->session->registration_info();
      if (info) {
        ok = ok && set("download_key", PyUnicode_FromString(info->download_key.c_str())) &&
             set("decryption_key", PyUnicode_FromString(job->combo_key.c_str()));
      } else {
        ok = ok && set("download_key", PyUnicode_FromString("N/A")) &&
             set("decryption_key", PyUnicode_FromString("N/A"));
      }
    }
    if (!ok) {
      Py_DECREF(dict);
      return nullptr;
    }
    return dict;
  });
}

PyObject* abort_profiling(PyObject*, PyObject*) {
  return boundary([&] {
    state::UPDATE_STATE.abort_profiling();
    return none();
  });
}

PyObject* is_parent_process(PyObject*, PyObject*) {
  return boundary([&] { return PyBool_FromLong(state::PROCESS_ROLE().is_parent() ? 1 : 0); });
}

// The launcher's sys.meta_path finder waits for one module. Written in Python it would
// be a frame that every trace or profile function and debugger sees on every import of
// the program; here the other imports pass through without running Python code.
PyObject* WATCHED_MODULE = nullptr;
PyObject* ON_WATCHED_IMPORT = nullptr;

PyObject* watch_import(PyObject*, PyObject* args) {
  PyObject* name = nullptr;
  PyObject* callback = nullptr;
  if (!PyArg_ParseTuple(args, "UO", &name, &callback)) return nullptr;
  Py_INCREF(name);
  Py_INCREF(callback);
  Py_XSETREF(WATCHED_MODULE, name);
  Py_XSETREF(ON_WATCHED_IMPORT, callback);
  return none();
}

PyObject* find_spec(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"name", "path", "target", nullptr};
  PyObject* name = nullptr;
  PyObject* path = Py_None;
  PyObject* target = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO", const_cast<char**>(names), &name, &path, &target)) {
    return nullptr;
  }
  if (WATCHED_MODULE == nullptr || ON_WATCHED_IMPORT == nullptr) return none();
  int same = PyObject_RichCompareBool(name, WATCHED_MODULE, Py_EQ);
  if (same < 0) return nullptr;
  if (same == 0) return none();
  return PyObject_CallFunctionObjArgs(ON_WATCHED_IMPORT, name, path, target, nullptr);
}

PyMethodDef METHODS[] = {
    {"set_job_id", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&set_job_id)),
     METH_VARARGS | METH_KEYWORDS, "Set the job ID for the current job. Called from quillbeam/api.py."},
    {"start_job", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&start_job_py)),
     METH_VARARGS | METH_KEYWORDS, "Start a new job, the Python API."},
    {"finish_job", &finish_job_py, METH_NOARGS, "Finish the current job."},
    {"job_status", &job_status, METH_NOARGS, "Get the job status."},
    {"abort_profiling", &abort_profiling, METH_NOARGS, "Completely shut down profiling."},
    {"is_parent_process", &is_parent_process, METH_NOARGS, "Are we parent process?"},
    {"watch_import", &watch_import, METH_VARARGS,
     "watch_import(name, callback): find_spec calls callback(name, path, target) for that module only."},
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&find_spec)),
     METH_VARARGS | METH_KEYWORDS, "A sys.meta_path finder's find_spec that runs no Python code but for the watched module."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE = {PyModuleDef_HEAD_INIT, "_quillbeam_jobs", "Define a new Python module.", -1, METHODS,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quillbeam::job

QB_EXPORT PyObject* PyInit__quillbeam_jobs() { return PyModule_Create(&quillbeam::job::MODULE); }
