#include "startup/environment.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace quillbeam::startup {

namespace {

constexpr std::string_view kSeparators = " :";

// The file this code was loaded from, as the loader knows it.
std::optional<std::string> own_library_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&scrub_inherited_environment), &info) == 0 || info.dli_fname == nullptr ||
      *info.dli_fname == 0) {
    return std::nullopt;
  }
  return std::string(info.dli_fname);
}

}  // namespace

std::optional<std::string> preload_without(std::string_view preload,
                                           const std::function<bool(std::string_view)>& is_ours) {
  std::string kept;
  bool any = false;
  std::size_t position = 0;
  while (position < preload.size()) {
    std::size_t start = preload.find_first_not_of(kSeparators, position);
    if (start == std::string_view::npos) break;
    std::size_t end = preload.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = preload.size();
    std::string_view entry = preload.substr(start, end - start);
    if (!is_ours(entry)) {
      if (any) kept.append(preload.substr(position, start - position));
      kept.append(entry);
      any = true;
    }
    position = end;
  }
  if (!any) return std::nullopt;
  return kept;
}

bool names_library(std::string_view entry, const std::string& own_path) {
  if (entry == own_path) return true;
  const std::string name(entry);
  if (name.find('/') == std::string::npos) {
    std::size_t slash = own_path.rfind('/');
    return slash != std::string::npos && own_path.compare(slash + 1, std::string::npos, name) == 0;
  }
  struct stat entry_stat {};
  struct stat own_stat {};
  return ::stat(name.c_str(), &entry_stat) == 0 && ::stat(own_path.c_str(), &own_stat) == 0 &&
         entry_stat.st_dev == own_stat.st_dev && entry_stat.st_ino == own_stat.st_ino;
}

void scrub_inherited_environment() {
  ::unsetenv("QUILLBEAM_ACCESS_KEY");
  ::unsetenv("QUILLBEAM_ACCESS_SECRET");
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr) return;
  auto own = own_library_path();
  if (!own) {
    // Without our own name nothing can be told apart: keep the old rule, so that no
    // descendant loads the profiler unasked.
    ::unsetenv("LD_PRELOAD");
    return;
  }
  bool found = false;
  auto rest = preload_without(preload, [&](std::string_view entry) {
    bool ours = names_library(entry, *own);
    found = found || ours;
    return ours;
  });
  // A list that does not name us stays exactly as the user wrote it.
  if (!found) return;
  if (rest) {
    ::setenv("LD_PRELOAD", rest->c_str(), 1);
  } else {
    ::unsetenv("LD_PRELOAD");
  }
}

}  // namespace quillbeam::startup
