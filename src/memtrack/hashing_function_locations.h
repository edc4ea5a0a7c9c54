#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "memtrack/function_id.h"
#include "memtrack/function_locations.h"
#include "support/keyed_hash.h"

namespace quillbeam::memtrack {

// The function names the memory state thread has been told about, by function id.
class HashingFunctionLocations final : public FunctionLocations {
 public:
  HashingFunctionLocations() : functions_(support::new_hashmap<FunctionId, Entry>()) {}

  // Inserts or replaces the names of `id`.
  void add_function(FunctionId id, std::string filename, std::string function) {
    functions_.insert_or_assign(id, Entry{std::move(filename), std::move(function)});
  }

  // ("UNKNOWN", "UNKNOWN") for an id never registered.
  std::pair<std::string_view, std::string_view> get_function_and_filename(FunctionId id) const override {
    auto it = functions_.find(id);
    if (it == functions_.end()) return {"UNKNOWN", "UNKNOWN"};
    return {it->second.function, it->second.filename};
  }

  bool contains(FunctionId id) const { return functions_.contains(id); }
  std::size_t size() const { return functions_.size(); }
  // The bytes the names take, roughly.
  std::size_t name_bytes() const {
    std::size_t bytes = 0;
    for (const auto& [id, entry] : functions_) bytes += entry.filename.size() + entry.function.size();
    return bytes;
  }

 private:
  struct Entry {
    std::string filename;
    std::string function;
  };
  support::HashMap<FunctionId, Entry> functions_;
};

}  // namespace quillbeam::memtrack
