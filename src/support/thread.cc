#include "support/thread.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/failure.h"
#include "support/tracking_gate.h"

namespace quillbeam::support {

GlobalThreadId current_thread_id() { return static_cast<GlobalThreadId>(::syscall(SYS_gettid)); }
namespace {
struct ThreadStart {
  std::string name;
  std::function<void()> body;
};
constinit std::atomic<PthreadCreateFn> REAL{nullptr};
constinit std::atomic<void (*)()> START_HOOK{nullptr};
}  // namespace

PthreadCreateFn real_pthread_create() {
  PthreadCreateFn fn = REAL.load(std::memory_order_acquire);
  if (fn == nullptr) {
    // RTLD_NEXT from inside this library skips our own pthread_create.
    fn = reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (fn == nullptr) fn = &::pthread_create;
    REAL.store(fn, std::memory_order_release);
  }
  return fn;
}

extern "C" void* quillbeam_library_thread_main(void* arg) {
  // The profiler never tracks its own work; this thread's counter never returns to 0.
  stop_tracking_forever();
  if (auto hook = START_HOOK.load(std::memory_order_acquire)) hook();
  auto* start = static_cast<ThreadStart*>(arg);
  if (!start->name.empty()) {
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  }
  contain([&] { start->body(); });
  delete start;
  return nullptr;
}

void set_library_thread_start_hook(void (*hook)()) { START_HOOK.store(hook, std::memory_order_release); }

Result<pthread_t> spawn_thread(std::string name, std::function<void()> body, bool joinable) {
  NoTracking guard;
  auto* start = new ThreadStart{std::move(name), std::move(body)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (!joinable) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The library's threads take no signal meant for the program (its handlers would run
  // on a thread it does not know, or stall one of ours): a new thread starts with the
  // asynchronous signals blocked. Faults stay deliverable.
  sigset_t blocked;
  sigset_t previous;
  ::sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) ::sigdelset(&blocked, fault);
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &blocked, &previous) == 0;
  pthread_t thread{};
  int rc = real_pthread_create()(&thread, &attr, &quillbeam_library_thread_main, start);
  if (masked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return fail(Error::from_errno(rc).context("failed to start thread"));
  }
  return thread;
}

}  // namespace quillbeam::support
