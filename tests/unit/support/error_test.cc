/*
 * Checks how an Error made from an errno value carries its text, number and kind, and how each
 * context call wraps it, newest message outermost, with the original still reachable as the root.
 */
#include "support/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace quillbeam::support {
namespace {

TEST(Error, ContextKeepsTheWholeChainButOuterShowsOnlyTheLast) {
  Error inner = Error::from_errno(ENOENT, "No such file or directory (os error 2)");
  Error outer = inner.context("reading config").context("starting job");
  EXPECT_EQ(outer.outer(), "starting job");
  EXPECT_EQ(outer.chain(), "starting job: reading config: No such file or directory (os error 2)");
  EXPECT_EQ(outer.root().errno_value(), ENOENT);
  EXPECT_EQ(outer.root().kind(), ErrorKind::NotFound);
  // The kind stays with the root; a context layer reports none of its own.
  EXPECT_FALSE(outer.kind().has_value());
}

TEST(Error, ErrnoKinds) {
  struct Case { int err; ErrorKind kind; };
  for (Case c : {Case{EPIPE, ErrorKind::BrokenPipe}, Case{EACCES, ErrorKind::PermissionDenied},
                 Case{EPERM, ErrorKind::PermissionDenied}, Case{EIO, ErrorKind::Other}}) {
    EXPECT_EQ(Error::from_errno(c.err).kind(), c.kind) << c.err;
  }
  // Given no text, from_errno supplies one that includes the number.
  EXPECT_NE(Error::from_errno(EACCES).outer().find("os error 13"), std::string::npos);
}

}  // namespace
}  // namespace quillbeam::support
