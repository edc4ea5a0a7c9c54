#include "service/transport_policy.h"

#include <gtest/gtest.h>

#include "service/api.h"

namespace quillbeam::service {
namespace {

TEST(TransportPolicy, PlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
    const char* named_host;  // what a refusal names
  };
  const Case cases[] = {
      {"https://reports.example.com", true, nullptr},
      {"HTTPS://reports.example.com:8443/base/", true, nullptr},
      {"http://127.0.0.1:8080", true, nullptr},
      {"http://127.200.3.4", true, nullptr},
      {"http://localhost:1/x", true, nullptr},
      {"http://LocalHost", true, nullptr},
      {"http://[::1]:80/v", true, nullptr},
      {"http://user:pass@127.0.0.1:9", true, nullptr},
      {"http://reports.example.com", false, "reports.example.com"},
      {"http://127.0.0.1@reports.example.com/", false, "reports.example.com"},
      {"http://127.0.0.1.example.com", false, "127.0.0.1.example.com"},
      {"http://localhost.example.com:80", false, "localhost.example.com"},
      {"http://[::ffff:10.1.2.3]", false, "::ffff:10.1.2.3"},
      {"http://reports.example.com\\@127.0.0.1", false, nullptr},
      {"ftp://127.0.0.1", false, nullptr},
      {"127.0.0.1:8080", false, nullptr},
  };
  for (const auto& c : cases) {
    auto result = check_transport(c.url);
    EXPECT_EQ(static_cast<bool>(result), c.allowed) << c.url;
    if (!result && c.named_host != nullptr) {
      EXPECT_NE(result.error().outer().find(c.named_host), std::string::npos) << result.error().outer();
    }
  }
}

TEST(TransportPolicy, RefusalNeverShowsTheUserPart) {
  auto result = check_transport("http://key:very-secret-value@reports.example.com/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outer().find("very-secret-value"), std::string::npos);
}

// The refusal comes before any connection: the call fails at once with the policy's
// message, not with a resolver or connection error.
TEST(TransportPolicy, ClientRefusesPlainHttpToAnotherHost) {
  auto result = api::register_job("http://reports.invalid:1", "key", "secret-not-sent");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().chain().find("plain http:// is accepted only"), std::string::npos) << result.error().chain();
}

}  // namespace
}  // namespace quillbeam::service
