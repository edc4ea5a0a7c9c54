#include "service/job_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/channel.h"
#include "support/thread.h"
#include "support/tracking_gate.h"

namespace quillbeam::service {
namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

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
}  // namespace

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
  for (;;) {
    std::chrono::milliseconds pause{};
    {
      std::shared_ptr<JobSessionInner> self = weak.lock();
      if (!self) return;
      auto result = api::register_job(self->base_url_, self->api_access_key_, self->api_access_secret_,
                                      self->settings_.http);
      if (result) {
        self->set_registration_status(JobRegistrationStatus::Registered{std::move(*result)});
        return;
      }
      if (result.error().http_status() == 401) {
        self->set_registration_status(JobRegistrationStatus::AuthorizationFailure{std::string(kCredentialsRefused)});
      } else {
        self->set_registration_status(JobRegistrationStatus::Unregistered{result.error().chain()});
      }
      pause = self->settings_.retry_interval;
    }
    std::this_thread::sleep_for(pause);
  }
}

Result<std::string> JobSessionInner::upload(const UploadSource& source, const std::function<bool()>& abandoned) {
  JobId job_id;
  for (;;) {
    JobRegistrationStatus status = registration_status();
    if (const auto* refused = std::get_if<JobRegistrationStatus::AuthorizationFailure>(&status.value())) {
      return support::fail("Failed to authenticate: " + refused->text);
    }
    if (const auto* registered = std::get_if<JobRegistrationStatus::Registered>(&status.value())) {
      job_id = registered->result.id;
      break;
    }
    if (abandoned()) return support::fail("upload abandoned while waiting for registration");
    std::this_thread::sleep_for(settings_.retry_interval);
  }
  set_upload_status(std::string(kUploadTrying));
  for (;;) {
    auto file = open_source(source);
    if (!file) return support::fail(file.error());
    auto answer = api::upload_report(base_url_, api_access_key_, api_access_secret_, job_id, file->get(),
                                     settings_.http);
    if (answer) return answer;
    set_upload_status(answer.error().chain());
    if (abandoned()) return support::fail(answer.error());
    std::this_thread::sleep_for(settings_.retry_interval);
  }
}

Result<JobSession> JobSession::register_session(std::string base_url, std::string api_access_key,
                                                std::string api_access_secret, SessionSettings settings) {
  support::NoTracking guard;
  auto inner = std::make_shared<JobSessionInner>(std::move(base_url), std::move(api_access_key),
                                                 std::move(api_access_secret), std::move(settings));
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
    outcome = support::fail(started.error().context("failed to start the upload thread"));
    got = support::RecvStatus::Ok;
  }
  if (got != support::RecvStatus::Ok) return support::fail("Upload timed out.\n" + statuses());
  if (!outcome) return support::fail("Unexpected error:\n" + outcome.error().chain() + "\n\n.\n" + statuses());
  return outcome;
}

}  // namespace quillbeam::service
