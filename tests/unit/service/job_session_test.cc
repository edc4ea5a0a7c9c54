/*
 * Drives JobSession and the plain api functions against the fake service and checks the outcome
 * from both sides. A typical test picks a fault through the service's arguments, starts a session
 * that registers in the background, and uploads a small file, often after waiting for the
 * registration status to change. The client's side is judged by its status and error texts, the
 * service's side by the requests and bodies it logged. The tests named Api call the functions
 * directly, for URLs, answers, TLS roots and keeping the secret out of error texts.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "service/api.h"
#include "service/job_session.h"
#include "service/trusted_roots.h"

namespace quillbeam::service {
namespace {
using namespace std::chrono_literals;
using testing::FakeService;
using testing::kKey;
using testing::kSecret;
using testing::wait_until;

// Taken from the library's constants rather than spelled out, so the comparisons below follow a
// change of wording.
const std::string kNotStarted(kUploadNotStarted);
const std::string kRefused(kCredentialsRefused);

// Short request limits so a broken case ends quickly; the retry pause is the product's.
SessionSettings fast_settings() {
  SessionSettings settings;
  settings.http.connect_timeout = 2s;
  settings.http.request_timeout = 5s;
  return settings;
}

// Success here says nothing about the service: a session is handed out even for an unreachable
// address, and failures show up later in its status. The session is returned as a copy, which has
// to go on showing the background registration after the original is gone.
JobSession start(const std::string& base_url, const std::string& secret = kSecret) {
  auto session = JobSession::register_session(base_url, kKey, secret, fast_settings());
  EXPECT_TRUE(session);
  return *session;
}

bool is_registered(const JobSession& s) { return s.registration_info().has_value(); }

std::string status_of(const JobSession& s) { return s.inner().registration_status().display(); }

// A file with `contents` in a directory that outlives the test's uploads.
std::filesystem::path file_with(const testing::TempDir& dir, const std::string& contents) {
  auto path = dir.path() / "report.bin";
  // The temporary stream closes at the end of this statement, so the contents are written out
  // before an upload opens the path.
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

TEST(JobSession, RegistersInTheBackgroundWithOnlyTheNeededHeaders) {
  FakeService service;
  JobSession session = start(service.base_url());
  ASSERT_TRUE(wait_until([&] { return is_registered(session); })) << status_of(session);
  auto info = *session.registration_info();
  EXPECT_EQ(status_of(session), "registered (id: " + info.id.to_string() + ")");
  // The fake service builds the download key from the id it hands out, so this match shows that
  // both fields come from the same answer.
  EXPECT_EQ(info.download_key, "dk-" + info.id.to_string());

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/jobs/create");
  EXPECT_EQ(requests[0]["body_length"], 0);
  // This is a list of what may appear, so a header the HTTP library adds by itself, such as
  // User-Agent, fails the test.
  const std::set<std::string> allowed{"Host", "Authorization", "Accept", "Content-Length"};
  for (const auto& header : requests[0]["headers"]) {
    EXPECT_TRUE(allowed.contains(header[0].get<std::string>())) << header.dump();
  }
}

TEST(JobSession, RefusedCredentialsFailTheUploadAtOnce) {
  FakeService service;
  testing::TempDir dir;
  JobSession session = start(service.base_url(), "wrong-secret");
  ASSERT_TRUE(wait_until([&] { return status_of(session) != "unregistered ()"; }));
  EXPECT_EQ(status_of(session), "authorization failure (" + kRefused + ")");

  // The refusal is already known at this point, so the clock measures the upload alone. With a
  // limit of 10 seconds, ending within 2 shows that it gave up because of the status and did not
  // wait for the limit.
  auto begin = std::chrono::steady_clock::now();
  auto answer = session.upload(file_with(dir, "archive"), 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  ASSERT_FALSE(answer);
  // The whole report is compared, blank lines and the lone full stop included: first the error,
  // then the registration status, then the upload status, which still says that nothing was
  // started.
  EXPECT_EQ(answer.error().chain(), "Unexpected error:\nFailed to authenticate: " + kRefused +
                                        "\n\n.\nRegistration status:\nauthorization failure (" + kRefused +
                                        ")\n\nUpload status:\n" + kNotStarted);
  // Taking the creations off the job requests leaves the uploads, and none may have been sent.
  EXPECT_EQ(service.count("/v1/jobs/") - service.count("/v1/jobs/create"), 0u);
}

TEST(JobSession, PassingFailuresAreRetriedUntilRegistered) {
  // 400 is retried like the server errors, unlike the 401, 403, 404 and 413 of the next test. Two
  // failures and one success make exactly three creation requests.
  for (int status : {500, 503, 429, 400}) {
    FakeService service({"--register-fail", "2", "--register-fail-status", std::to_string(status)});
    JobSession session = start(service.base_url());
    ASSERT_TRUE(wait_until([&] { return is_registered(session); })) << status << ": " << status_of(session);
    EXPECT_EQ(service.count("/v1/jobs/create"), 3u) << status;
  }
}

TEST(JobSession, AFinalRefusalEndsRegistrationAndTheUploadAtOnce) {
  struct Case {
    int status;
    std::string registration;
    std::string upload_error;
  };
  // 401 and 403 lead to the fixed text about credentials, while 404 and 413 are worded as a
  // refusal that carries the HTTP status. Only the start of each text is compared.
  const Case cases[] = {
      {401, "authorization failure (" + kRefused + ")", "Failed to authenticate: " + kRefused},
      {403, "authorization failure (" + kRefused + ")", "Failed to authenticate: " + kRefused},
      {404, "refused (HTTP status client error (404)", "The service refused the job's registration: HTTP status"},
      {413, "refused (HTTP status client error (413)", "The service refused the job's registration: HTTP status"},
  };
  for (const auto& c : cases) {
    // With 100 failures lined up, a registration cannot succeed here just because the faults ran
    // out.
    FakeService service({"--register-fail", "100", "--register-fail-status", std::to_string(c.status)});
    testing::TempDir dir;
    JobSession session = start(service.base_url());
    ASSERT_TRUE(wait_until([&] { return status_of(session) != "unregistered ()"; })) << c.status;
    EXPECT_TRUE(status_of(session).starts_with(c.registration)) << c.status << ": " << status_of(session);
    auto begin = std::chrono::steady_clock::now();
    auto answer = session.upload(file_with(dir, "archive"), 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << c.status;
    ASSERT_FALSE(answer) << c.status;
    EXPECT_TRUE(answer.error().chain().starts_with("Unexpected error:\n" + c.upload_error))
        << c.status << ": " << answer.error().chain();
    // Asked once, never again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(service.count("/v1/jobs/create"), 1u) << c.status;
  }
}

TEST(JobSession, AFinalRefusalOfTheUploadIsNotSentAgain) {
  for (int status : {401, 403, 404, 413}) {
    FakeService service({"--upload-fail", "100", "--upload-fail-status", std::to_string(status)});
    testing::TempDir dir;
    JobSession session = start(service.base_url());
    // Nothing waits for the registration first, so these 2 seconds cover the registration as well
    // as the one refused upload.
    auto begin = std::chrono::steady_clock::now();
    auto answer = session.upload(file_with(dir, "archive"), 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << status;
    ASSERT_FALSE(answer) << status;
    // The status is looked for in parentheses, such as `(404)`, so the same digits elsewhere in
    // the text, in a port or an id, are less likely to match.
    EXPECT_NE(answer.error().chain().find("(" + std::to_string(status) + ")"), std::string::npos)
        << answer.error().chain();
    EXPECT_EQ(service.count("/v1/jobs/") - service.count("/v1/jobs/create"), 1u) << status;
  }
}

// The pauses between the attempts at `path`, in milliseconds.
std::vector<double> pauses_between(const FakeService& service, const std::string& path) {
  // The service logs its times in seconds, hence the factor 1000 below. Three requests give two
  // pauses, and none or one gives an empty list. The differences also contain the time spent on
  // the requests themselves, so they come out somewhat longer than the client's own pause.
  std::vector<double> times;
  for (const auto& request : service.requests()) {
    if (request["path"].get<std::string>().starts_with(path)) times.push_back(request["time"].get<double>());
  }
  std::vector<double> pauses;
  for (std::size_t i = 1; i < times.size(); ++i) pauses.push_back((times[i] - times[i - 1]) * 1000);
  return pauses;
}

TEST(JobSession, AttemptsBackOffExponentiallyWithJitterUpToTheLongestPause) {
  SessionSettings settings = fast_settings();
  settings.retry_interval = 20ms;
  settings.longest_retry_interval = 160ms;
  // Registration: six failures. Then the upload: six failures.
  FakeService service({"--register-fail", "6", "--upload-fail", "6"});
  testing::TempDir dir;
  auto session = JobSession::register_session(service.base_url(), kKey, kSecret, settings);
  ASSERT_TRUE(session);
  auto answer = session->upload(file_with(dir, "archive"), 20s);
  ASSERT_TRUE(answer) << answer.error().chain();
  const std::string registration = "/v1/jobs/create";
  // The path contains the id the service handed out, so it can be built only once the job is
  // registered.
  const std::string upload = "/v1/jobs/" + session->registration_info()->id.to_string() + "/report";
  for (const std::string& path : {registration, upload}) {
    auto pauses = pauses_between(service, path);
    ASSERT_EQ(pauses.size(), 6u) << path;
    // Each pause lies in the upper half of its range: 20, 40, 80, 160, 160, 160 ms.
    const double ceilings[] = {20, 40, 80, 160, 160, 160};
    // The range doubles from 20 ms and stops at 160: the fifth would be 320 without the limit. For
    // the third pause, ceiling 80, the accepted span is 80 / 2 - 1 = 39 ms to 80 + 400 = 480 ms.
    // The 1 ms allows for rounding in the measured times, the 400 ms for the requests themselves
    // and a busy machine.
    for (std::size_t i = 0; i < pauses.size(); ++i) {
      EXPECT_GE(pauses[i], ceilings[i] / 2 - 1) << path << " pause " << i;
      EXPECT_LE(pauses[i], ceilings[i] + 400) << path << " pause " << i;
    }
  }
}

TEST(JobSession, UndecodableAnswersLeaveTheJobUnregisteredAndAreRetried) {
  struct Case {
    const char* body;
    const char* fragment;
  };
  const Case cases[] = {
      {"malformed", "error decoding response body: "},
      {"no-download-key", "missing field `download_key`"},
      {"duplicate-id", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    FakeService service({"--register-body", c.body});
    JobSession session = start(service.base_url());
    // A third request shows that answers which cannot be decoded are retried. By then an earlier
    // attempt has ended, so the status read next carries a reason instead of empty parentheses.
    ASSERT_TRUE(wait_until([&] { return service.count("/v1/jobs/create") >= 3; })) << c.body;
    std::string status = status_of(session);
    EXPECT_TRUE(status.starts_with("unregistered (error decoding response body: ")) << status;
    EXPECT_NE(status.find(c.fragment), std::string::npos) << status;
    EXPECT_FALSE(is_registered(session));
  }
}

TEST(JobSession, SlowRegistrationTimesOutWithBothStatuses) {
  // The delay outlasts the upload's 300 ms, so the first registration attempt is still open when
  // the upload gives up. That is why the expected status has no reason in its parentheses.
  FakeService service({"--register-delay", "3"});
  testing::TempDir dir;
  JobSession session = start(service.base_url());
  auto begin = std::chrono::steady_clock::now();
  auto answer = session.upload(file_with(dir, "archive"), 300ms);
  auto waited = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that the limit is used in full, the upper one that the upload does not
  // hang on much beyond it.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().chain(),
            "Upload timed out.\nRegistration status:\nunregistered ()\n\nUpload status:\n" + kNotStarted);
}

TEST(JobSession, SlowUploadTimesOutWhileTrying) {
  FakeService service({"--upload-delay", "3"});
  testing::TempDir dir;
  JobSession session = start(service.base_url());
  // Without this wait the 300 ms could run out during registration, and the upload status would
  // read as not started instead of trying.
  ASSERT_TRUE(wait_until([&] { return is_registered(session); }));
  auto answer = session.upload(file_with(dir, "archive"), 300ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().chain(), "Upload timed out.\nRegistration status:\n" + status_of(session) +
                                        "\n\nUpload status:\ntrying to upload");
}

TEST(JobSession, UnreachableServiceKeepsTheConnectionError) {
  std::string base_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  testing::TempDir dir;
  JobSession session = start(base_url);
  // Once the text changes, the first attempt has failed, so the time-out report below must repeat
  // that connection error and not an empty reason.
  ASSERT_TRUE(wait_until([&] { return status_of(session) != "unregistered ()"; }));
  auto answer = session.upload(file_with(dir, "archive"), 200ms);
  ASSERT_FALSE(answer);
  const std::string& text = answer.error().chain();
  // The middle of the text is the reason given for the failed connection, which can differ between
  // systems, so only the two ends are compared.
  EXPECT_TRUE(text.starts_with("Upload timed out.\nRegistration status:\nunregistered (error sending request for url (" +
                               base_url + "/v1/jobs/create): "))
      << text;
  EXPECT_TRUE(text.ends_with(")\n\nUpload status:\n" + kNotStarted)) << text;
}

TEST(JobSession, FailedUploadIsSentAgainFromTheStart) {
  FakeService service({"--upload-fail", "2"});
  testing::TempDir dir;
  // A body of 300,000 bytes makes a retry that went on from the file's current position easy to
  // spot: it would arrive short or empty.
  const std::string contents(300'000, 'q');
  JobSession session = start(service.base_url());
  auto answer = session.upload(file_with(dir, contents), 10s);
  ASSERT_TRUE(answer) << answer.error().chain();
  auto id = session.registration_info()->id.to_string();
  EXPECT_EQ(*answer, "dl-" + id);
  // The service keeps the bodies of refused attempts too, so the two failures and the success are
  // numbered 1 to 3, and all of them must be complete.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(service.upload(n), contents) << n;
  EXPECT_EQ(service.count("/v1/jobs/" + id + "/report"), 3u);
}

TEST(JobSession, UploadOfAMissingFileIsAnUnexpectedError) {
  FakeService service;
  testing::TempDir dir;
  JobSession session = start(service.base_url());
  // Registration has to be done first, so that the upload gets as far as opening the file; the
  // status at the end of the report then says trying to upload.
  ASSERT_TRUE(wait_until([&] { return is_registered(session); }));
  auto answer = session.upload(dir.path() / "missing", 5s);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().chain().starts_with("Unexpected error:\nNo such file or directory")) << answer.error().chain();
  EXPECT_TRUE(answer.error().chain().ends_with("\n\nUpload status:\ntrying to upload"));
}

TEST(Api, UrlsArePlainConcatenation) {
  FakeService service;
  // The extra slash is neither trimmed nor merged: the base URL and the path join to
  // `//v1/jobs/create`, which the fake service answers with 404.
  auto doubled = api::register_job(service.base_url() + "/", kKey, kSecret);
  ASSERT_FALSE(doubled);
  EXPECT_EQ(doubled.error().http_status(), 404);
  EXPECT_EQ(service.requests().at(0)["path"], "//v1/jobs/create");
}

TEST(Api, UploadAnswerMustBeOneString) {
  // The upload answer of the fake service is a JSON string; anything else, such as the
  // registration answer, is refused.
  FakeService service;
  // An upload needs the id of a job this service knows, so one is registered directly, without a
  // session.
  auto registered = api::register_job(service.base_url(), kKey, kSecret);
  ASSERT_TRUE(registered);
  testing::TempDir dir;
  int fd = ::open(file_with(dir, "abc").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 2, SEEK_SET);  // the body is read from the start wherever the file stands
  auto answer = api::upload_report(service.base_url(), kKey, kSecret, registered->id, fd);
  ::close(fd);
  ASSERT_TRUE(answer) << answer.error().chain();
  // A read from the position set above, offset 2, would have sent `c` alone.
  EXPECT_EQ(service.upload(1), "abc");
}

TEST(Api, SelfSignedServiceIsRefusedEvenWhenTheHostTrustsIt) {
  testing::TempDir dir;
  auto tls = testing::make_self_signed(dir.path());
  FakeService service({}, &tls);
  // OpenSSL's default store would take this file; the client must not look there.
  ::setenv("SSL_CERT_FILE", tls.cert.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", tls.cert.c_str(), 1);
  // The variables are removed straight after this call, before an assertion can end the test and
  // leave them set for later ones.
  auto refused = api::register_job(service.base_url(), kKey, kSecret);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("certificate"), std::string::npos) << refused.error().chain();
  // An empty log shows that the connection ended before a request, with its credentials, reached
  // the service.
  EXPECT_TRUE(service.requests().empty());

  // The same service is accepted when its certificate is among the roots: the refusal
  // above is the verification, not a broken TLS set-up.
  api::HttpSettings trusting;
  // A self-signed certificate is its own issuer, so it can serve as the root that verifies it.
  trusting.trusted_roots_pem = testing::read_file(tls.cert);
  auto accepted = api::register_job(service.base_url(), kKey, kSecret, trusting);
  ASSERT_TRUE(accepted) << accepted.error().chain();
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(Api, CompiledInRootsAreARealBundle) {
  std::string roots(trusted_roots_pem());
  // The size is a rough lower bound, enough to tell a bundle from an empty or cut-off text.
  EXPECT_GT(roots.size(), 10'000u);
  EXPECT_TRUE(roots.find("-----BEGIN CERTIFICATE-----") != std::string::npos);
}

TEST(Api, SecretNeverAppearsInErrorTexts) {
  FakeService echoing({"--register-body", "echo-secret"});
  FakeService plain;
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  struct Case {
    const char* name;
    std::string base_url;
  };
  // The secret can reach an error text in two ways: through an answer that a decoding error might
  // quote, and through a URL that a request error names. The URL cases cover the path as well as
  // the user part, with both a refused connection and an error status.
  const Case cases[] = {
      {"answer repeats the secret", echoing.base_url()},
      {"secret in the url, refused connection", closed + "/" + kSecret},
      {"secret in the url, error status", plain.base_url() + "/" + kSecret},
      {"secret as url credentials", "http://user:" + std::string(kSecret) + "@127.0.0.1:" +
                                        std::to_string(testing::closed_port())},
  };
  for (const auto& c : cases) {
    auto result = api::register_job(c.base_url, kKey, kSecret);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().chain().find(kSecret), std::string::npos) << c.name << ": " << result.error().chain();

    // The same failure is now taken through a session, where it is kept as the status and repeated
    // in the upload's report, so both of those texts are searched as well.
    JobSession session = start(c.base_url);
    ASSERT_TRUE(wait_until([&] { return status_of(session) != "unregistered ()"; })) << c.name;
    EXPECT_EQ(status_of(session).find(kSecret), std::string::npos) << c.name << ": " << status_of(session);
    // Any failure will do, since only its text matters; a short limit and a path without a file
    // are enough.
    auto upload = session.upload("/nonexistent", 100ms);
    ASSERT_FALSE(upload);
    EXPECT_EQ(upload.error().chain().find(kSecret), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace quillbeam::service
