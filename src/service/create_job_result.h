// The service's answer to a job registration: the job's id (which names the job in the
// upload URL) and its download key.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/error.h"

namespace quillbeam::service {

// A job id: a UUID, shown and sent in its hyphenated lowercase form.
class JobId {
 public:
  JobId() = default;
  // Accepts every usual spelling of a UUID, in hex digits of either case: hyphenated
  // ("8-4-4-4-12"), simple (32 digits), braced ("{8-4-4-4-12}") and as a URN
  // ("urn:uuid:8-4-4-4-12").
  static Result<JobId> parse(std::string_view text);

  std::string to_string() const;
  friend bool operator==(const JobId&, const JobId&) = default;

 private:
  std::array<unsigned char, 16> bytes_{};
};

struct CreateJobResult {
  JobId id;
  // Decoded because the service promises it, but the client has no use for it.
  std::string download_key;
};

// Decodes the JSON registration answer: an object with string keys "id" (a UUID) and
// "download_key"; other keys are ignored; a key given twice is refused, so an answer
// that could be read two ways is never guessed at.
Result<CreateJobResult> parse_create_job_result(std::string_view text);

}  // namespace quillbeam::service
