/*
 * Runs a Python fake service as a child process and supplies the helpers around it: scratch
 * directories, certificates, polling and file reading. The constructor starts the child and
 * returns once the child has printed its port, so base_url can be used at once. After that the two
 * sides meet in the store directory: requests, count and upload read back from disk what the child
 * wrote there. The destructor ends the child before the store, a member, is removed.
 */
#include "fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillbeam::service::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "qb-service-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

SelfSigned make_self_signed(const std::filesystem::path& dir) {
  SelfSigned out{dir / "cert.pem", dir / "key.pem"};
  // The address also goes into subjectAltName, where TLS clients match an IP address they connect
  // to. -nodes leaves the key unencrypted, so nothing asks for a passphrase.
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      out.key.string() + "' -out '" + out.cert.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
  return out;
}

FakeService::FakeService(std::vector<std::string> args, const SelfSigned* tls) : tls_(tls != nullptr) {
  std::vector<std::string> argv{"/usr/bin/python3", QB_FAKE_SERVICE, "--key", kKey, "--secret", kSecret,
                                "--store", store_.path().string()};
  if (tls != nullptr) {
    argv.insert(argv.end(), {"--tls-cert", tls->cert.string(), "--tls-key", tls->key.string()});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers borrow the buffers of argv, so argv must not change between here and the spawn.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the copy that dup2 puts on standard output
  // does not carry the flag and survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int rc = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that dies early gives end of file instead of a
  // full wait.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the fake service");
  }
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  // The port may arrive in pieces, so reading goes on until a line break. A time-out, end of file
  // or error leaves the loop early; atoi gives 0 for an empty line, which the check below turns
  // into an exception.
  while (line.find('\n') == std::string::npos) {
    if (poll(&pfd, 1, 10'000) <= 0) break;
    char buffer[64];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the fake service did not report its port");
}

FakeService::~FakeService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string FakeService::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<nlohmann::json> FakeService::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(store_.path() / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::size_t FakeService::count(const std::string& path_prefix) const {
  std::size_t n = 0;
  for (const auto& r : requests()) {
    // This is a prefix match, so `/v1/jobs/` also counts `/v1/jobs/create`.
    if (r["path"].get<std::string>().starts_with(path_prefix)) ++n;
  }
  return n;
}

std::string FakeService::upload(int n) const { return read_file(store_.path() / ("upload-" + std::to_string(n) + ".bin")); }

int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);  // bound but never listening, and now closed: connections are refused
  return ntohs(address.sin_port);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so a condition met during the final sleep still counts.
  return done();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened reads as an empty string.
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> read_tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      out[std::filesystem::relative(entry.path(), dir).string()] = read_file(entry.path());
    }
  }
  return out;
}

}  // namespace quillbeam::service::testing
