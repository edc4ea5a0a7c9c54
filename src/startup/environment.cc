#include "startup/environment.h"

#include <cstdlib>

namespace quillbeam::startup {

void scrub_inherited_environment() {
  ::unsetenv("QUILLBEAM_ACCESS_KEY");
  ::unsetenv("QUILLBEAM_ACCESS_SECRET");
  ::unsetenv("LD_PRELOAD");
}

}  // namespace quillbeam::startup
