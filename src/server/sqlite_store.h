// The default store: metadata in one SQLite file inside the data directory, archives
// as files beside it.
#pragma once

#include <memory>
#include <string>

#include "server/store.h"

namespace quillbeam::server {

std::unique_ptr<Store> open_sqlite_store(const std::string& data_dir);

}  // namespace quillbeam::server
