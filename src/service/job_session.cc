/*
 * Registers a job with the report service on one background thread and uploads its report on
 * another, while the caller waits with a time limit. Registration starts with the session and
 * records its outcome in the shared inner object. An upload polls that object for a job id or a
 * final refusal, then sends the source, retrying failures that may pass, and hands its result back
 * through a channel. The registration and upload states have a mutex each, and readers get copies.
 */
#include "service/job_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <pcg_random.hpp>

#include "support/channel.h"
#include "support/keyed_hash.h"
#include "support/thread.h"
#include "support/tracking_gate.h"

namespace quillbeam::service {
namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Gives each attempt a descriptor of its own. A duplicate shares its file position with the
// original, which does not matter because api::upload_report reads with pread.
Result<support::UniqueFd> open_source(const UploadSource& source) {
  return std::visit(
      Overloaded{
          [](const std::filesystem::path& path) -> Result<support::UniqueFd> {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return support::fail(Error::from_errno(errno));
            return support::UniqueFd(fd);
          },
          [](const std::shared_ptr<const support::UniqueFd>& file) -> Result<support::UniqueFd> {
            int fd = ::fcntl(file->get(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return support::fail(Error::from_errno(errno));
            return support::UniqueFd(fd);
          },
      },
      source);
}

// The pauses between attempts: doubling up to the longest, each drawn from the upper
// half of its range, so that clients that failed together do not retry in step.
class RetryPauses {
 public:
  // The first pause is at least 1 ms and the longest is never below it: 500 with a longest of 200
  // gives 500 for both. next_ must stay declared before longest_, whose initialiser reads it.
  explicit RetryPauses(const SessionSettings& settings)
      : next_(std::max<std::chrono::milliseconds::rep>(settings.retry_interval.count(), 1)),
        longest_(std::max(next_, settings.longest_retry_interval.count())) {
    std::uint64_t seed = 0;
    support::fill_secure_random(&seed, sizeof seed, "retry pauses");
    rng_.seed(seed);
  }

  // With the defaults of 50 and 10000 ms the first ceiling is 50, the floor 25 and the span 26, so
  // the pause is 25 to 50 ms. Ceilings then double to 6400, which is above half of 10000, so the
  // next is 10000 and stays there. Comparing with half first also keeps the doubling from
  // overflowing.
  std::chrono::milliseconds next() {
    std::chrono::milliseconds::rep ceiling = std::min(next_, longest_);
    next_ = ceiling > longest_ / 2 ? longest_ : ceiling * 2;
    std::chrono::milliseconds::rep floor = ceiling - ceiling / 2;
    auto span = static_cast<std::uint32_t>(ceiling - floor + 1);
    return std::chrono::milliseconds(floor + rng_(span));
  }

 private:
  std::chrono::milliseconds::rep next_;
  std::chrono::milliseconds::rep longest_;
  pcg32 rng_;
};

// Sleeps for `pause`, or until `abandoned` says nobody waits any more; false then.
bool pause_unless_abandoned(std::chrono::milliseconds pause, const std::function<bool()>& abandoned) {
  // Sleeps in steps of at most 100 ms, so that a caller who leaves is noticed during a long pause
  // and not just after it.
  auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (abandoned()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::chrono::steady_clock::duration step = std::chrono::milliseconds(100);
    std::this_thread::sleep_for(std::min(until - now, step));
  }
}
}  // namespace

// Callers pass 0 for a failure without an HTTP status; it is not in the list, so such a failure is
// retried.
bool is_final_refusal(int http_status) {
  return http_status == 401 || http_status == 403 || http_status == 404 || http_status == 413;
}

JobSessionInner::JobSessionInner(std::string base_url, std::string api_access_key, std::string api_access_secret,
                                 SessionSettings settings)
    : base_url_(std::move(base_url)),
      api_access_key_(std::move(api_access_key)),
      api_access_secret_(std::move(api_access_secret)),
      settings_(std::move(settings)) {}

JobRegistrationStatus JobSessionInner::registration_status() const {
  std::lock_guard lock(registration_mutex_);
  return registration_status_;
}

std::string JobSessionInner::upload_status() const {
  std::lock_guard lock(upload_mutex_);
  return upload_status_;
}

void JobSessionInner::set_registration_status(JobRegistrationStatus status) {
  std::lock_guard lock(registration_mutex_);
  registration_status_ = std::move(status);
}

void JobSessionInner::set_upload_status(std::string status) {
  std::lock_guard lock(upload_mutex_);
  upload_status_ = std::move(status);
}

void JobSessionInner::register_until_done(std::weak_ptr<JobSessionInner> weak) {
  std::optional<RetryPauses> pauses;
  for (;;) {
    std::chrono::milliseconds pause{};
    {
      // `self` lives just in this block, so its share of the session is released before the sleep.
      // Held across the sleep, it would keep the session alive, and the thread would go on
      // retrying after the last handle is gone.
      std::shared_ptr<JobSessionInner> self = weak.lock();
      if (!self) return;
      auto result = api::register_job(self->base_url_, self->api_access_key_, self->api_access_secret_,
                                      self->settings_.http);
      if (result) {
        self->set_registration_status(JobRegistrationStatus::Registered{std::move(*result)});
        return;
      }
      int status = result.error().http_status().value_or(0);
      // Tested before is_final_refusal, which also accepts 401 and 403 and would have them stored
      // as Refused, without the credentials message.
      if (status == 401 || status == 403) {
        // The same credentials would be refused again: one refusal, told once, at the end.
        self->set_registration_status(JobRegistrationStatus::AuthorizationFailure{std::string(kCredentialsRefused)});
        return;
      }
      if (is_final_refusal(status)) {
        self->set_registration_status(JobRegistrationStatus::Refused{result.error().chain()});
        return;
      }
      // Stored before the pause, so an upload that times out meanwhile can show why the last
      // attempt failed.
      self->set_registration_status(JobRegistrationStatus::Unregistered{result.error().chain()});
      if (!pauses) pauses.emplace(self->settings_);
      pause = pauses->next();
    }
    std::this_thread::sleep_for(pause);
  }
}

Result<std::string> JobSessionInner::upload(const UploadSource& source, const std::function<bool()>& abandoned) {
  JobId job_id;
  // Polls a copy of the status at a fixed interval, without doubling. Both refusals end the wait,
  // since the registration thread stops after setting either and no id can follow.
  for (;;) {
    JobRegistrationStatus status = registration_status();
    if (const auto* refused = std::get_if<JobRegistrationStatus::AuthorizationFailure>(&status.value())) {
      return support::fail("Failed to authenticate: " + refused->text);
    }
    if (const auto* refused = std::get_if<JobRegistrationStatus::Refused>(&status.value())) {
      return support::fail("The service refused the job's registration: " + refused->text);
    }
    if (const auto* registered = std::get_if<JobRegistrationStatus::Registered>(&status.value())) {
      job_id = registered->result.id;
      break;
    }
    if (abandoned()) return support::fail("upload abandoned while waiting for registration");
    std::this_thread::sleep_for(settings_.retry_interval);
  }
  set_upload_status(std::string(kUploadTrying));
  RetryPauses pauses(settings_);
  for (;;) {
    // A source that cannot be opened ends the upload at once; only a failed request is tried
    // again.
    auto file = open_source(source);
    if (!file) return support::fail(file.error());
    auto answer = api::upload_report(base_url_, api_access_key_, api_access_secret_, job_id, file->get(),
                                     settings_.http);
    if (answer) return answer;
    set_upload_status(answer.error().chain());
    // The same archive would be refused again.
    if (is_final_refusal(answer.error().http_status().value_or(0))) return support::fail(answer.error());
    if (!pause_unless_abandoned(pauses.next(), abandoned)) return support::fail(answer.error());
  }
}

Result<JobSession> JobSession::register_session(std::string base_url, std::string api_access_key,
                                                std::string api_access_secret, SessionSettings settings) {
  support::NoTracking guard;
  auto inner = std::make_shared<JobSessionInner>(std::move(base_url), std::move(api_access_key),
                                                 std::move(api_access_secret), std::move(settings));
  // The thread captures just the weak pointer, so that dropping the last handle ends registration;
  // a shared one would keep the session alive.
  std::weak_ptr<JobSessionInner> weak = inner;
  auto started = support::spawn_thread("qb-register", [weak] { JobSessionInner::register_until_done(weak); });
  if (!started) return support::fail(started.error().context("failed to start the job registration thread"));
  return JobSession(std::move(inner));
}

std::optional<CreateJobResult> JobSession::registration_info() const {
  JobRegistrationStatus status = inner_->registration_status();
  if (const auto* registered = std::get_if<JobRegistrationStatus::Registered>(&status.value())) {
    return registered->result;
  }
  return std::nullopt;
}

Result<std::string> JobSession::upload(const std::filesystem::path& path, std::chrono::milliseconds wait_for) const {
  return upload_source(path, wait_for);
}

Result<std::string> JobSession::upload_file(int fd, std::chrono::milliseconds wait_for) const {
  support::NoTracking guard;
  // The upload thread may outlive this call (and the caller's descriptor), so it gets a
  // descriptor of its own.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return support::fail("Unexpected error:\n" + Error::from_errno(errno).chain() + "\n\n.\n" + statuses());
  return upload_source(std::make_shared<const support::UniqueFd>(own), wait_for);
}

std::string JobSession::statuses() const {
  return "Registration status:\n" + inner_->registration_status().display() + "\n\nUpload status:\n" +
         inner_->upload_status();
}

Result<std::string> JobSession::upload_source(UploadSource source, std::chrono::milliseconds wait_for) const {
  support::NoTracking guard;
  auto [sender, receiver] = support::bounded_channel<Result<std::string>>(1);
  // The upload thread holds a full share of the session, so a late upload can finish its attempt,
  // and registration can go on, after the caller has dropped every JobSession.
  std::shared_ptr<JobSessionInner> inner = inner_;
  auto started = support::spawn_thread("qb-upload", [inner, source = std::move(source), sender]() mutable {
    auto result = inner->upload(source, [&sender] { return sender.receiver_gone(); });
    sender.send(std::move(result));
  });
  // Only the thread holds a sender now, so its end without a result shows as a disconnect.
  sender.reset();

  Result<std::string> outcome;
  support::RecvStatus got = support::RecvStatus::Disconnected;
  if (started) {
    got = receiver.recv_timeout(outcome, wait_for);
  } else {
    // A thread that did not start counts as a received failure, so it gets the message of a failed
    // upload and not the timeout text.
    outcome = support::fail(started.error().context("failed to start the upload thread"));
    got = support::RecvStatus::Ok;
  }
  // Returning drops `receiver`, which is how the thread's `abandoned` callback learns that nobody
  // waits any more.
  if (got != support::RecvStatus::Ok) return support::fail("Upload timed out.\n" + statuses());
  if (!outcome) return support::fail("Unexpected error:\n" + outcome.error().chain() + "\n\n.\n" + statuses());
  return outcome;
}

}  // namespace quillbeam::service
