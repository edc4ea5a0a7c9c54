// The shared store: metadata and archives (as large objects) in PostgreSQL, so that any
// number of service instances serve the same jobs. Uploads are staged in `data_dir` (or
// the system's temporary directory) on their way in.
#pragma once

#include <memory>
#include <string>

#include "server/store.h"

namespace quillbeam::server {

std::unique_ptr<Store> open_postgres_store(const std::string& url, const std::string& data_dir);

}  // namespace quillbeam::server
