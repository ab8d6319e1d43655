// An index damaged as a failing disk or a stray write leaves it: a page of the
// stopped service's index overwritten with garbage. SQLite names the page each
// table and index begins at.
#pragma once
#include "service_harness.h"

#include <cstdint>
#include <string>

namespace sidecar_test {

inline constexpr const char* kIndexName = "sonvex-index.sqlite3";

// The one value `sql` answers on the index in the data folder `data`; -1 when it cannot be read.
int64_t index_scalar(const fs::path& data, const std::string& sql);

// The page (from 1) table or index `name` of the index in `data` begins at.
int64_t root_page(const fs::path& data, const std::string& name);

// Overwrites with garbage page `page` (from 1) of the index file `index`, from byte `from` on.
void overwrite_page(const fs::path& index, int64_t page, int64_t from = 0);

// Asks for a repair and answers the index's integrity once it has ended.
nlohmann::json repaired(const ServiceProcess& svc);

}  // namespace sidecar_test
