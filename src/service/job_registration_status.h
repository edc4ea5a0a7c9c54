// Where the registration of a job with the report service stands.
#pragma once

#include <string>
#include <variant>

#include "service/create_job_result.h"

namespace quillbeam::service {

class JobRegistrationStatus {
 public:
  // Not registered yet; `last_error` is empty before the first attempt ends.
  struct Unregistered {
    std::string last_error;
  };
  struct Registered {
    CreateJobResult result;
  };
  // The service refused the credentials.
  struct AuthorizationFailure {
    std::string text;
  };
  // The service refused the registration for good for another reason (no such address,
  // say): asking again cannot help.
  struct Refused {
    std::string text;
  };
  using Value = std::variant<Unregistered, Registered, AuthorizationFailure, Refused>;

  JobRegistrationStatus() = default;
  // Implicit, so that a variant's payload can stand where a status is expected.
  JobRegistrationStatus(Unregistered s) : value_(std::move(s)) {}
  JobRegistrationStatus(Registered s) : value_(std::move(s)) {}
  JobRegistrationStatus(AuthorizationFailure s) : value_(std::move(s)) {}
  JobRegistrationStatus(Refused s) : value_(std::move(s)) {}

  const Value& value() const { return value_; }
  // "unregistered (...)", "registered (id: ...)", "authorization failure (...)" or
  // "refused (...)".
  std::string display() const;

 private:
  Value value_ = Unregistered{};
};

}  // namespace quillbeam::service
