#include "job/current_job.h"

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <new>
#include <filesystem>
#include <thread>

#include "archive/combo_key.h"
#include "python/interpreter.h"
#include "python/snippets.h"
#include "report/system_facts.h"
#include "job/store_and_upload.h"
#include "report/write_report.h"
#include "snapshot/launcher_frames.h"
#include "job/settings.h"
#include "state/update_state.h"
#include "support/failure.h"
#include "support/log.h"
#include "support/profiling_broken.h"
#include "support/channel.h"
#include "support/thread.h"
#include "support/tracking_gate.h"

namespace quillbeam::job {

namespace {

constexpr const char* kTarget = "quillbeam::job";

// Tells the user when writing the report takes long enough to notice, and how long it
// took in the end; quick reports stay silent.
class SlowWorkNotice {
 public:
  SlowWorkNotice() : shared_(std::make_shared<Shared>()), start_(std::chrono::steady_clock::now()) {
    auto shared = shared_;
    auto started = support::spawn_thread("quillbeam-note", [shared] {
      std::unique_lock lock(shared->mutex);
      if (!shared->done_signal.wait_for(lock, std::chrono::seconds(1), [&] { return shared->done; })) {
        shared->announced = true;
        support::notice("Writing the report...");
      }
    });
    (void)started;
  }
  ~SlowWorkNotice() {
    bool announced;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->done = true;
      announced = shared_->announced;
    }
    shared_->done_signal.notify_all();
    if (announced) {
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      // Neutral wording: the work may have ended in a failure, reported on its own.
      support::notice(fmt::format("The report took {:.1f} s.", seconds));
    }
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    bool announced = false;
  };
  std::shared_ptr<Shared> shared_;
  std::chrono::steady_clock::time_point start_;
};

PyObject* text_or_none(const std::optional<std::string>& text) {
  if (text) return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
  Py_INCREF(Py_None);
  return Py_None;
}

// The summary shows this many of the lines that held the most at the peak.
constexpr std::size_t kSummaryLocations = 3;

// Seconds into the job when the peak came, or None when memory never rose.
PyObject* peak_seconds(const memtrack::MemorySnapshot* peak) {
  if (peak == nullptr || !peak->timeline.peak_tick || peak->peak_allocated_bytes == 0) {
    Py_INCREF(Py_None);
    return Py_None;
  }
  return PyFloat_FromDouble(static_cast<double>(peak->timeline.peak_elapsed_ms) / 1000.0);
}

// [(file, line, function, bytes, peak bytes)], largest first; empty without a peak.
PyObject* peak_locations(const memtrack::MemorySnapshot* peak) {
  PyObject* list = PyList_New(0);
  if (list == nullptr || peak == nullptr || peak->peak_allocated_bytes == 0) return list;
  for (const auto& location : peak->largest_locations(kSummaryLocations)) {
    // Names that are not valid UTF-8 (a file name's stray bytes) still show, replaced.
    PyObject* filename = PyUnicode_DecodeUTF8(location.filename.data(),
                                              static_cast<Py_ssize_t>(location.filename.size()), "replace");
    PyObject* function = PyUnicode_DecodeUTF8(location.function.data(),
                                              static_cast<Py_ssize_t>(location.function.size()), "replace");
    PyObject* entry = nullptr;
    if (filename != nullptr && function != nullptr) {
      entry = Py_BuildValue("(OIOKK)", filename, static_cast<unsigned>(location.line_number), function,
                            static_cast<unsigned long long>(location.bytes),
                            static_cast<unsigned long long>(peak->peak_allocated_bytes));
    }
    Py_XDECREF(filename);
    Py_XDECREF(function);
    if (entry == nullptr || PyList_Append(list, entry) != 0) {
      Py_XDECREF(entry);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(entry);
  }
  return list;
}

}  // namespace

CurrentJob::CurrentJob(std::optional<std::string> job_id_, std::optional<std::string> output_path_,
                       std::optional<service::JobSession> session_,
                       std::unique_ptr<perf::PerformanceTracker> performance_)
    : start_time(std::chrono::system_clock::now()),
      job_id(std::move(job_id_)),
      session(std::move(session_)),
      output_path(std::move(output_path_)),
      performance(std::move(performance_)),
      combo_key(archive::generate_combo_key()) {}

void CurrentJob::upload_report(const snapshot::JobSnapshot& snapshot) {
  std::uint64_t peak_kib = snapshot.memory.peak_allocated_bytes / 1024;
  std::string job_id_text = job_id.value_or("unknown");
  report::SystemFacts facts = report::collect_system_facts(python::PYTHON_VERSION());
  auto writer = [&](report::ReportOutput& output) -> Result<void> {
    return report::write_report(snapshot, output, job_id_text, start_time, facts);
  };
  std::optional<std::filesystem::path> directory;
  if (output_path) directory = std::filesystem::path(*output_path);
  Result<StoredReport> outcome = [&] {
    SlowWorkNotice notice;
    return store_and_upload_report(session, writer, std::chrono::seconds(600), directory, combo_key);
  }();
  if (!outcome) {
    log_error("Failed to generate or upload Quillbeam report: " + outcome.error().chain());
    return;
  }
  const StoredReport& stored = *outcome;
  if (stored.upload_failure) {
    log_error("Failed to generate or upload Quillbeam report: " + stored.upload_failure->chain());
  }
  const LocalReport* local = stored.local ? &*stored.local : nullptr;
  bool written = local != nullptr && !local->failure;
  if (local != nullptr && local->failure) {
    // Never "written" when it was not: say what failed and where the report is, if anywhere.
    std::string message = fmt::format("Failed to write the report to {}: {}.", local->directory.string(),
                                      local->failure->chain());
    if (local->kept_archive) {
      message += fmt::format(
          " The complete report is kept, encrypted, in {}: quillbeam-unpack {} DIRECTORY writes it out, given the "
          "decryption key {} on its standard input.",
          local->kept_archive->string(), local->kept_archive->string(), combo_key);
    } else if (local->kept_directory) {
      message += fmt::format(" The complete report is kept in {}.", local->kept_directory->string());
    } else if (stored.uploaded) {
      message += " The uploaded report is complete.";
    } else {
      message += " The report is lost.";
    }
    log_error(message);
  }
  if (stored.uploaded) {
    log_success(stored.uploaded->answer, stored.uploaded->combo_key, peak_kib, written, &snapshot.memory);
  } else if (written || (!session && local == nullptr)) {
    log_success(std::nullopt, std::nullopt, peak_kib, written, &snapshot.memory);
  }
}

void CurrentJob::log_success(std::optional<std::string> download_key, std::optional<std::string> decryption_key,
                             std::uint64_t peak_kib, bool report_written, const memtrack::MemorySnapshot* peak) {
  python::Gil gil;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(start_time.time_since_epoch()).count();
  PyObject* locals = PyDict_New();
  bool built = locals != nullptr;
  auto set = [&](const char* key, PyObject* value) {
    if (!built) return;
    if (value == nullptr || PyDict_SetItemString(locals, key, value) != 0) built = false;
    Py_XDECREF(value);
  };
  set("job_secs_since_epoch", PyLong_FromLongLong(seconds < 0 ? 0 : seconds));
  set("download_key", text_or_none(download_key));
  set("decryption_key", text_or_none(decryption_key));
  set("job_id", text_or_none(job_id));
  set("report_path", text_or_none(report_written ? output_path : std::nullopt));
  set("peak_memory_kb", PyLong_FromUnsignedLongLong(peak_kib));
  set("peak_seconds", peak_seconds(peak));
  set("peak_locations", peak_locations(peak));
  if (!built) {
    support::log_error(kTarget, "Error logging result: " + python::take_exception_text());
  } else {
    auto ran = python::run_snippet(
        "\nfrom pathlib import Path\nfrom quillbeam.api import _log_result\nif report_path is not None:\n"
        "    report_path = Path(report_path)\n"
        "_log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb,\n"
        "            peak_seconds=peak_seconds, peak_locations=peak_locations)\n",
        locals);
    if (!ran) support::log_error(kTarget, "Error logging result: " + ran.error().outer());
  }
  Py_XDECREF(locals);
}

void CurrentJob::log_error(const std::string& message) {
  python::Gil gil;
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
  PyObject* locals = globals ? PyDict_Copy(globals) : nullptr;
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (locals == nullptr || text == nullptr || PyDict_SetItemString(locals, "message", text) != 0) {
    support::log_error(kTarget, "Error logging result: " + python::take_exception_text());
  } else {
    auto ran = python::run_snippet("\nfrom quillbeam.api import _LOGGER\n_LOGGER.error(message)\n", locals);
    if (!ran) support::log_error(kTarget, "Error logging result: " + ran.error().outer());
  }
  Py_XDECREF(text);
  Py_XDECREF(locals);
}

JobSessionSlot& JOB_SESSION() {
  static JobSessionSlot& slot = *new JobSessionSlot();
  return slot;
}

void forget_job_after_fork() {
  // The job (and its sampler thread) stayed in the parent, and another of its threads
  // may have held the session lock at the fork: the slot starts afresh over the copy,
  // which is never destroyed.
  new (&JOB_SESSION()) JobSessionSlot();
}

Result<void> start_job(std::optional<std::string> job_id, std::optional<std::string> output_path) {
  support::NoTracking guard;
  JobSessionSlot& session = JOB_SESSION();
  std::lock_guard lock(session.mutex);
  if (session.job) return support::fail("Can't start a job if a job is already running");
  const JobSettings* settings = job_settings();
  if (settings == nullptr) return support::fail("Can't a start a job in a child process");
  std::string server_url = settings->server_url;
  state::UPDATE_STATE.reset(guard);
  std::optional<service::JobSession> registered;
  if (settings->credentials) {
    auto s = service::JobSession::register_session(server_url, settings->credentials->access_key,
                                                   settings->credentials->access_secret);
    if (s) {
      registered = std::move(*s);
    } else {
      support::log_error(kTarget, "Failed to register session: " + s.error().outer());
    }
  }
  auto performance = perf::PerformanceTracker::create();
  if (!performance) return support::fail(performance.error());
  session.job = std::make_shared<CurrentJob>(std::move(job_id), std::move(output_path), std::move(registered),
                                             std::move(*performance));
  return {};
}

namespace {

// The end of a finished job: its snapshot is taken, then a report thread of the library's
// own writes, stores and uploads the report while the state thread goes on accounting.
// The caller waits (interpreter lock released) until the outcome has reached the host
// package, an hour at most.
void report_job(const support::NoTracking& guard, std::shared_ptr<CurrentJob> job) {
  perf::PerformanceSnapshot performance;
  if (job->performance) performance = job->performance->take_snapshot();
  {
    // Commands already on their way (a child's last allocations, still in its
    // connection) get a moment to arrive ahead of the snapshot request.
    state::InterpreterLockReleased released;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto memory = state::UPDATE_STATE.snapshot(guard, performance.function_ids());
  if (!memory) {
    // Profiling stopped under the job (and said why): there is nothing to report from.
    return;
  }

  struct Work {
    std::shared_ptr<CurrentJob> job;
    snapshot::JobSnapshot snapshot;
    support::Sender<bool> done;
  };
  auto [done, finished] = support::bounded_channel<bool>(1);
  auto work = std::make_shared<Work>(Work{std::move(job), {std::move(*memory), std::move(performance)}, std::move(done)});
  std::function<void()> run = [work] {
    snapshot::cut_launcher_frames(work->snapshot);
    work->job->upload_report(work->snapshot);
    // The snapshot goes with the report, not with the last reference to the work.
    work->snapshot = {};
    (void)work->done.send(true);
  };
  auto started = support::spawn_thread("quillbeam-report", run);
  if (!started) {
    // No thread to be had: the report is still owed, so it is written here.
    support::log_error(kTarget, "Failed to start the report thread: " + started.error().chain());
    support::contain(run);
    return;
  }
  // From here the report thread holds the only reference: should it fail, the channel
  // closes and the wait ends.
  run = nullptr;
  work.reset();
  state::InterpreterLockReleased released;
  bool ok = false;
  (void)finished.recv_timeout(ok, std::chrono::hours(1));
}

}  // namespace

void finish_job() {
  support::NoTracking guard;
  std::shared_ptr<CurrentJob> job;
  {
    JobSessionSlot& session = JOB_SESSION();
    std::lock_guard lock(session.mutex);
    job.swap(session.job);
  }
  if (!job) return;
  if (job->performance) {
    job->performance->stop();
    job->performance->join();
  }
  const JobSettings* settings = job_settings();
  if (settings != nullptr && settings->generate_report) report_job(guard, std::move(job));
}

namespace {
void finish_job_at_exit() {
  support::contain([] {
    if (!support::PROFILING_BROKEN.is_broken()) finish_job();
  });
}
}  // namespace

Result<void> register_shutdown_hook_for_process_mode() {
  python::Gil gil;
  auto registered =
      python::run_snippet("\nimport atexit\nfrom quillbeam.api import _finish_job\natexit.register(_finish_job)\n");
  if (!registered) return registered;
  // A program may empty the atexit registry (atexit._clear()) or take our handler out of
  // it; the process's job still ends with its report, once the program's handlers ran.
  if (!python::run_after_exit_functions(&finish_job_at_exit)) {
    return support::fail("could not hook the interpreter's exit");
  }
  return {};
}

}  // namespace quillbeam::job
