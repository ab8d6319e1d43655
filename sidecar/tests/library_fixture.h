// A small generated sound library and a running service indexed on it, shared
// by the tests of one suite.
#pragma once
#include "service_harness.h"

#include <memory>

namespace sidecar_test {

// Data and models folders with the model installed, for a test that starts
// and sets up its own service.
struct LibraryDirs {
  TempDir dir;
  fs::path data = dir.path / "data", models = dir.path / "models";
  LibraryDirs();
};

// Writes the library under `root`; answers the number of sound files the
// service should index (the broken file and non-audio files excluded).
int write_fixture_library(const fs::path& root);

// SIGTERM, then the wait for the service's exit.
void stop_service(ServiceProcess& svc);

// As root, takes the capabilities that read and enter every file and folder out of this process's
// bounding set: the services it starts from then on read as owner, group and others may (the test
// process keeps them). Answers why that cannot be done here, or "".
std::string services_read_as_modes_allow();

// Polls `done` every 5 ms until it holds; false when it has not within the hang guard (60 s), which
// judges no speed.
bool wait_for(const std::function<bool()>& done);

// True when a line of the status's log holds `needle`.
bool log_has(const nlohmann::json& status, const std::string& needle);

struct IndexedService {
  TempDir dir;
  fs::path library, data, models;
  std::unique_ptr<ServiceProcess> service;
  int expected_files = 0;

  // Starts the service with the model installed and sets up the library.
  static std::unique_ptr<IndexedService> create(std::map<std::string, std::string> env = {});
  nlohmann::json file_by_name(const std::string& relative_path) const;
};

}  // namespace sidecar_test
