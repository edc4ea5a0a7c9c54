// The two HTTP calls of the report service. Each call builds and drops its own client.
// The access secret goes to libcurl as the Basic authentication password and nowhere
// else: no error text this module returns ever contains it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "service/create_job_result.h"
#include "support/error.h"

namespace quillbeam::service::api {

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRegisterTimeout{30'000};
inline constexpr std::chrono::milliseconds kUploadTimeout{600'000};

// How a call talks HTTP. The defaults are the product's; tests shorten the timeouts or
// trust their own certificate.
struct HttpSettings {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // When unset, each call uses its own limit (kRegisterTimeout, kUploadTimeout).
  std::optional<std::chrono::milliseconds> request_timeout;
  // PEM roots to trust instead of the compiled-in ones (tests only).
  std::optional<std::string> trusted_roots_pem;
};

// POST base_url + "/v1/jobs/create" without a body; the answer decoded as CreateJobResult.
Result<CreateJobResult> register_job(std::string_view base_url, std::string_view api_access_key,
                                     std::string_view api_access_secret, const HttpSettings& settings = {});

// POST base_url + "/v1/jobs/" + job id + "/report" with the whole file behind `file_fd`
// (borrowed; read from offset 0 with pread, so its position does not matter and is not
// moved). The answer must be one JSON string, which is returned.
Result<std::string> upload_report(std::string_view base_url, std::string_view api_access_key,
                                  std::string_view api_access_secret, const JobId& job_id, int file_fd,
                                  const HttpSettings& settings = {});

}  // namespace quillbeam::service::api
