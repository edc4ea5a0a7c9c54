/*
 * Turns the service's registration answer into a CreateJobResult, and a job id between its text
 * forms and its 16 bytes. The answer is parsed as JSON and checked for repeated keys on the way,
 * then for its two string fields. The id text goes last through JobId::parse, where uuid_parse has
 * the final word on digits and hyphens. Refusals come back as InvalidData errors.
 */
#include "service/create_job_result.h"

#include <uuid/uuid.h>

#include <cctype>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillbeam::service {
namespace {
constexpr std::size_t kHyphenatedLength = 36;

// Thrown out of the parser callback to stop the parse. It is not a json::exception, so it needs a
// catch clause of its own.
struct DuplicateKey {
  std::string key;
};
}  // namespace

Result<JobId> JobId::parse(std::string_view text) {
  auto refuse = [&] {
    return support::fail(
        Error(ErrorKind::InvalidData, fmt::format("invalid job id {:?}: not a UUID", std::string(text))));
  };
  // The other spellings of a UUID come down to the hyphenated one, which uuid_parse reads
  // (a NUL-terminated string of exactly that length).
  std::string hyphenated;
  auto starts_with_urn = [&] {
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() < urn.size()) return false;
    for (std::size_t i = 0; i < urn.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text[i])) != urn[i]) return false;
    }
    return true;
  };
  if (text.size() == kHyphenatedLength) {
    hyphenated = text;
  } else if (text.size() == 32) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Hyphens go in before digits 8, 12, 16 and 20, counted from 0: 32 digits and 4 hyphens make
      // the 36 characters uuid_parse expects.
      if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
      if (text[i] == '-') return refuse();
      hyphenated += text[i];
    }
  } else if (text.size() == kHyphenatedLength + 2 && text.front() == '{' && text.back() == '}') {
    hyphenated = text.substr(1, kHyphenatedLength);
  } else if (text.size() == kHyphenatedLength + 9 && starts_with_urn()) {
    hyphenated = text.substr(9);
  } else {
    return refuse();
  }
  JobId id;
  if (uuid_parse(hyphenated.c_str(), id.bytes_.data()) != 0) return refuse();
  return id;
}

std::string JobId::to_string() const {
  // uuid_unparse_lower writes 36 characters and a terminating NUL, hence the extra byte.
  char text[kHyphenatedLength + 1];
  uuid_unparse_lower(bytes_.data(), text);
  return std::string(text, kHyphenatedLength);
}

Result<CreateJobResult> parse_create_job_result(std::string_view text) {
  using nlohmann::json;
  // nlohmann keeps the last of two equal keys; the callback sees every key of the
  // top-level object first and refuses a repeat.
  std::set<std::string> seen;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    // Keys of the outermost object arrive at depth 1 and nested ones deeper, so
    // {"id":"x","a":{"id":"y"}} holds no repeat.
    if (event == json::parse_event_t::key && depth == 1) {
      std::string key = parsed.get<std::string>();
      if (!seen.insert(key).second) throw DuplicateKey{std::move(key)};
    }
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateKey& duplicate) {
    return support::fail(Error(ErrorKind::InvalidData, fmt::format("duplicate field `{}`", duplicate.key)));
  } catch (const json::exception& e) {
    return support::fail(Error(ErrorKind::InvalidData, e.what()));
  }
  if (!value.is_object()) {
    return support::fail(Error(ErrorKind::InvalidData,
                               fmt::format("invalid type: {}, expected struct CreateJobResult", value.type_name())));
  }
  auto string_field = [&](const char* name) -> Result<std::string> {
    auto it = value.find(name);
    if (it == value.end()) return support::fail(Error(ErrorKind::InvalidData, fmt::format("missing field `{}`", name)));
    if (!it->is_string()) {
      return support::fail(Error(ErrorKind::InvalidData,
                                 fmt::format("invalid type for `{}`: {}, expected a string", name, it->type_name())));
    }
    return it->get<std::string>();
  };
  // The order decides which error is told: with a malformed id and no download_key, the missing
  // field is reported, since the UUID is parsed last.
  auto id_text = string_field("id");
  if (!id_text) return support::fail(id_text.error());
  auto download_key = string_field("download_key");
  if (!download_key) return support::fail(download_key.error());
  auto id = JobId::parse(*id_text);
  if (!id) return support::fail(id.error());
  return CreateJobResult{*id, std::move(*download_key)};
}

}  // namespace quillbeam::service
