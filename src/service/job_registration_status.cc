/*
 * Renders a registration status as text by visiting its variant, with one lambda for each state.
 */
#include "service/job_registration_status.h"

namespace quillbeam::service {
namespace {
// Merges the lambdas' call operators into one overload set; std::visit does not compile if a state
// has no match.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string JobRegistrationStatus::display() const {
  return std::visit(
      Overloaded{
          [](const Unregistered& s) { return "unregistered (" + s.last_error + ")"; },
          [](const Registered& s) { return "registered (id: " + s.result.id.to_string() + ")"; },
          [](const AuthorizationFailure& s) { return "authorization failure (" + s.text + ")"; },
          [](const Refused& s) { return "refused (" + s.text + ")"; },
      },
      value_);
}

}  // namespace quillbeam::service
