// The fake report service (tests/fake_service/server.py) run as a child process for one
// test, with the faults that test asks for, and what it received read back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillbeam::service::testing {

inline constexpr const char* kKey = "test-access-key";
inline constexpr const char* kSecret = "s3cr3t-that-must-never-show-0815";

// A fresh directory, removed when it goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A self-signed certificate for 127.0.0.1, made with openssl.
struct SelfSigned {
  std::filesystem::path cert;
  std::filesystem::path key;
};
SelfSigned make_self_signed(const std::filesystem::path& dir);

class FakeService {
 public:
  explicit FakeService(std::vector<std::string> args = {}, const SelfSigned* tls = nullptr);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string base_url() const;
  // Every request received so far, in order.
  std::vector<nlohmann::json> requests() const;
  std::size_t count(const std::string& path_prefix) const;
  // The body of the n-th upload (from 1).
  std::string upload(int n) const;
  const std::filesystem::path& store() const { return store_.path(); }

 private:
  TempDir store_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port();

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Every regular file below `dir`, by relative path, with its contents.
std::map<std::string, std::string> read_tree(const std::filesystem::path& dir);
std::string read_file(const std::filesystem::path& path);

}  // namespace quillbeam::service::testing
