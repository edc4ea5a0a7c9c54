// Which connections the report service client may make, and whom it trusts.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace quillbeam::service {

// Plain http:// sends the access secret and the archive in the clear, so it is allowed
// only to this machine (localhost, 127.0.0.0/8, ::1); https:// goes anywhere. Fails
// with a message that names the host (never the URL's user part).
Result<void> check_transport(std::string_view url);

// The PEM roots a request trusts: the compiled-in ones, plus the certificate authority
// in the file QUILLBEAM_CA_FILE names (read once per process) for a self-hosted
// service with its own authority.
Result<std::string> trusted_roots_with_user_ca();

}  // namespace quillbeam::service
