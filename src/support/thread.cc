#include "support/thread.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "support/failure.h"
#include "support/tracking_gate.h"

namespace quillbeam::support {

GlobalThreadId current_thread_id() { return static_cast<GlobalThreadId>(::syscall(SYS_gettid)); }
namespace {
struct ThreadStart {
  std::string name;
  std::function<void()> body;
  // The low end of a stack of the library's own, to leave out of forks; null otherwise.
  char* stack_kept_from_forks = nullptr;
};

// Leaves the running thread's stack out of forked children, up to the page that holds
// its thread descriptor (the C library places it at the top of the stack). That page
// stays: a child's C library unlinks its forking thread from the list of threads, and
// so writes to whichever descriptor is its neighbour, possibly ours. The rest (the
// frames and the thread-local blocks) is never read in a child.
void keep_stack_from_forks(char* low) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto descriptor_page = reinterpret_cast<std::uintptr_t>(pthread_self()) & ~(page - 1);
  const auto start = reinterpret_cast<std::uintptr_t>(low);
  if (descriptor_page > start) ::madvise(low, descriptor_page - start, MADV_DONTFORK);
}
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
  // A fork before this copies the whole stack, as for any other thread.
  if (start->stack_kept_from_forks != nullptr) keep_stack_from_forks(start->stack_kept_from_forks);
  if (!start->name.empty()) {
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  }
  contain([&] { start->body(); });
  delete start;
  return nullptr;
}

void set_library_thread_start_hook(void (*hook)()) { START_HOOK.store(hook, std::memory_order_release); }

namespace {
// Below the stack: an overflow faults instead of writing over a neighbour.
constexpr std::size_t kStackGuard = 64 * 1024;

// A stack of the C library's default size for `attr`, of the library's own.
Result<char*> give_stack_kept_from_forks(pthread_attr_t& attr) {
  std::size_t size = 0;
  if (int rc = pthread_attr_getstacksize(&attr, &size); rc != 0) return fail(Error::from_errno(rc));
  void* block = ::mmap(nullptr, size + kStackGuard, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (block == MAP_FAILED) return fail(Error::from_errno(errno).context("failed to map a thread stack"));
  char* stack = static_cast<char*>(block) + kStackGuard;
  int rc = ::mprotect(block, kStackGuard, PROT_NONE) != 0 ? errno : pthread_attr_setstack(&attr, stack, size);
  if (rc != 0) {
    ::munmap(block, size + kStackGuard);
    return fail(Error::from_errno(rc).context("failed to prepare a thread stack"));
  }
  return stack;
}

void free_stack_kept_from_forks(const pthread_attr_t& attr) {
  void* stack = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &stack, &size) == 0 && stack != nullptr) {
    ::munmap(static_cast<char*>(stack) - kStackGuard, size + kStackGuard);
  }
}
}  // namespace

Result<pthread_t> spawn_thread(std::string name, std::function<void()> body, bool joinable, ThreadStack stack) {
  NoTracking guard;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  char* own_stack = nullptr;
  if (stack == ThreadStack::KeptFromForks) {
    auto given = give_stack_kept_from_forks(attr);
    if (!given) {
      pthread_attr_destroy(&attr);
      return std::unexpected(std::move(given).error().context("failed to start thread"));
    }
    own_stack = *given;
  }
  auto* start = new ThreadStart{std::move(name), std::move(body), own_stack};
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
  if (rc != 0) {
    delete start;
    if (stack == ThreadStack::KeptFromForks) free_stack_kept_from_forks(attr);
    pthread_attr_destroy(&attr);
    return fail(Error::from_errno(rc).context("failed to start thread"));
  }
  pthread_attr_destroy(&attr);
  return thread;
}

void join_thread(pthread_t thread, ThreadStack stack) {
  // The stack was never the program's memory: its unmapping is none of its either.
  NoTracking guard;
  pthread_attr_t attr;
  const bool own_stack = stack == ThreadStack::KeptFromForks && pthread_getattr_np(thread, &attr) == 0;
  pthread_join(thread, nullptr);
  if (!own_stack) return;
  // Only now: the thread ran on it until it was gone.
  free_stack_kept_from_forks(attr);
  pthread_attr_destroy(&attr);
}

}  // namespace quillbeam::support
