/*
 * Checks how the service's answer to a job creation is decoded and how the state of a registration
 * is worded. The decoding tests feed literal JSON to parse_create_job_result and look either at
 * the id and download key that come out or at a fragment of the error chain. Ids go in under
 * several spellings and are compared through to_string, which gives one lowercase form. The last
 * test builds registration statuses by hand and compares their display texts, which the session
 * tests rely on.
 */
#include <gtest/gtest.h>

#include "service/create_job_result.h"
#include "service/job_registration_status.h"

namespace quillbeam::service {
namespace {

// The lowercase hyphenated form that to_string must give back, whichever spelling went in.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(CreateJobResult, DecodesTheAnswerAndIgnoresOtherKeys) {
  // The unknown key `extra` holds a nested object with an `id` of its own, 2, so a decoder that
  // looked below the top level would pick up the wrong one.
  auto result = parse_create_job_result(std::string(R"({"extra": [1, {"id": 2}], "download_key": "dk", "id": ")") +
                                        "0F8FAD5B-D9CB-469F-A165-70867728950E" + R"("})");
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(result->id.to_string(), kId);  // always shown in lowercase
  EXPECT_EQ(result->download_key, "dk");
}

TEST(JobId, EveryUsualSpellingOfAUuidNamesTheSameJob) {
  // Hyphenated, bare, braced and urn:uuid: forms, with digits and prefix in either case.
  for (const char* spelling : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                               "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                               "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                               "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E"}) {
    auto result = parse_create_job_result(std::string(R"({"download_key": "dk", "id": ")") + spelling + R"("})");
    ASSERT_TRUE(result) << spelling << ": " << result.error().chain();
    EXPECT_EQ(result->id.to_string(), kId) << spelling;
  }
}

TEST(CreateJobResult, RefusesAnswersThatAreNotExactlyOneResult) {
  struct Case {
    const char* json;
    const char* expected_fragment;
  };
  const std::string id = kId;
  // A repeated key is refused even when it is the otherwise ignored `x`. Among the ids, braces and
  // the urn prefix are accepted around the hyphenated form but not around the bare 32 digits, and
  // hyphens must stand in their usual places: `0f8fad5b-d9cb469fa16570867728950e--` has all 32
  // digits and still fails. Text after the closing brace and an empty answer both count as parse
  // errors.
  const Case cases[] = {
      {R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e"})", "missing field `download_key`"},
      {R"({"download_key": "dk"})", "missing field `id`"},
      {R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "download_key": "a", "download_key": "b"})",
       "duplicate field `download_key`"},
      {R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "id": "0f8fad5b-d9cb-469f-a165-70867728950e", "download_key": "a"})",
       "duplicate field `id`"},
      {R"({"x": 1, "x": 2, "id": "0f8fad5b-d9cb-469f-a165-70867728950e", "download_key": "a"})", "duplicate field `x`"},
      {R"({"id": "not-a-uuid", "download_key": "a"})", "not a UUID"},
      {R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950g", "download_key": "a"})", "not a UUID"},
      {R"({"id": "0f8fad5bd9cb469fa16570867728950g", "download_key": "a"})", "not a UUID"},
      {R"({"id": "0f8fad5b-d9cb469fa16570867728950e--", "download_key": "a"})", "not a UUID"},
      {R"({"id": "0f8fad5b-d9cb-469f-a16570867728950e", "download_key": "a"})", "not a UUID"},
      {R"({"id": "{0f8fad5bd9cb469fa16570867728950e}", "download_key": "a"})", "not a UUID"},
      {R"x({"id": "(0f8fad5b-d9cb-469f-a165-70867728950e)", "download_key": "a"})x", "not a UUID"},
      {R"({"id": "urn:uuid:0f8fad5bd9cb469fa16570867728950e", "download_key": "a"})", "not a UUID"},
      {R"({"id": "urn:uxid:0f8fad5b-d9cb-469f-a165-70867728950e", "download_key": "a"})", "not a UUID"},
      {R"({"id": 5, "download_key": "a"})", "invalid type for `id`"},
      {R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "download_key": null})", "invalid type for `download_key`"},
      {R"(["0f8fad5b-d9cb-469f-a165-70867728950e", "a"])", "expected struct CreateJobResult"},
      {R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "download_key": "a")", "parse error"},
      {R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "download_key": "a"} x)", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    auto result = parse_create_job_result(c.json);
    ASSERT_FALSE(result) << c.json;
    EXPECT_NE(result.error().chain().find(c.expected_fragment), std::string::npos)
        << c.json << " gave: " << result.error().chain();
  }
}

TEST(JobRegistrationStatus, DisplayTexts) {
  // The table below dereferences the id, so a failed parse has to stop the test here.
  auto id = JobId::parse(kId);
  ASSERT_TRUE(id);
  struct Case {
    JobRegistrationStatus status;
    std::string text;
  };
  // A default status shows empty parentheses; the session tests take `unregistered ()` to mean
  // that no attempt has ended yet. The registered text names the id but not the download key.
  const Case cases[] = {
      {JobRegistrationStatus(), "unregistered ()"},
      {JobRegistrationStatus::Unregistered{"connection refused"}, "unregistered (connection refused)"},
      {JobRegistrationStatus::Registered{CreateJobResult{*id, "dk"}}, std::string("registered (id: ") + kId + ")"},
      {JobRegistrationStatus::AuthorizationFailure{"bad key"}, "authorization failure (bad key)"},
      {JobRegistrationStatus::Refused{"no such address"}, "refused (no such address)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.display(), c.text);
}

}  // namespace
}  // namespace quillbeam::service
