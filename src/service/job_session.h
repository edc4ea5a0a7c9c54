// A job's standing with the report service: registered in the background as soon as
// the job starts, so that by the end of the job the upload rarely has to wait for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "service/api.h"
#include "service/job_registration_status.h"
#include "support/error.h"
#include "support/unique_fd.h"

namespace quillbeam::service {

inline constexpr std::string_view kUploadNotStarted = "Not started, since job registration is still in progress.";
inline constexpr std::string_view kUploadTrying = "trying to upload";
inline constexpr std::string_view kCredentialsRefused = "Make sure you're using the correct API key and secret.";

struct SessionSettings {
  // Registration and upload try again after a failure that may pass (a server error, no
  // connection): first after this pause, then after pauses that double up to the
  // longest, each drawn at random from the upper half of its range. A refusal that
  // cannot pass (the credentials, an unknown address, an archive too large) ends them.
  std::chrono::milliseconds retry_interval{50};
  std::chrono::milliseconds longest_retry_interval{10'000};
  api::HttpSettings http;
};

// An answer status after which asking again cannot help: 401, 403, 404 and 413.
bool is_final_refusal(int http_status);

// What an upload sends: a file named by its path (opened again for every attempt), or
// an open file (its own duplicate descriptor for every attempt, read from the start).
using UploadSource = std::variant<std::filesystem::path, std::shared_ptr<const support::UniqueFd>>;

// Shared by the caller and the session's background threads.
class JobSessionInner {
 public:
  JobSessionInner(std::string base_url, std::string api_access_key, std::string api_access_secret,
                  SessionSettings settings);

  JobRegistrationStatus registration_status() const;
  std::string upload_status() const;

  // The registration thread's work: tries until registered, or until nobody holds the
  // session any more (then no one could ever read the outcome).
  static void register_until_done(std::weak_ptr<JobSessionInner> weak);

  // The upload thread's work. `abandoned` says the caller has stopped waiting; the
  // thread then ends at its next pause instead of retrying for ever.
  Result<std::string> upload(const UploadSource& source, const std::function<bool()>& abandoned);

 private:
  void set_registration_status(JobRegistrationStatus status);
  void set_upload_status(std::string status);

  const std::string base_url_;
  const std::string api_access_key_;
  const std::string api_access_secret_;
  const SessionSettings settings_;

  mutable std::mutex registration_mutex_;
  JobRegistrationStatus registration_status_;  // guarded by registration_mutex_
  mutable std::mutex upload_mutex_;
  std::string upload_status_{kUploadNotStarted};  // guarded by upload_mutex_
};

// A shared handle on one session; copies share it.
class JobSession {
 public:
  // Returns at once with a new session whose registration thread has started; fails
  // only when the thread cannot be started.
  static Result<JobSession> register_session(std::string base_url, std::string api_access_key,
                                             std::string api_access_secret, SessionSettings settings = {});

  // The service's registration answer once registered; nothing before.
  std::optional<CreateJobResult> registration_info() const;

  // Uploads the file at `path` (or the open file `fd`, which stays the caller's) and
  // returns the service's answer, waiting at most `wait_for`. A late upload goes on in
  // the background until its current attempt ends.
  Result<std::string> upload(const std::filesystem::path& path, std::chrono::milliseconds wait_for) const;
  Result<std::string> upload_file(int fd, std::chrono::milliseconds wait_for) const;

  const JobSessionInner& inner() const { return *inner_; }

 private:
  explicit JobSession(std::shared_ptr<JobSessionInner> inner) : inner_(std::move(inner)) {}
  Result<std::string> upload_source(UploadSource source, std::chrono::milliseconds wait_for) const;
  // Both statuses, as the upload's failure messages show them.
  std::string statuses() const;

  std::shared_ptr<JobSessionInner> inner_;
};

}  // namespace quillbeam::service
