/*
 * Makes a callable that holds a repair until its marker file is removed, publishing the number of
 * waiting writes meanwhile.
 */
#include "repair_hold.h"

#include "test_hold.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace sidecar {
namespace {

void write_count(const std::string& path, int n) {
  // The rename swaps in a finished file, so a reader never meets half a number; the inner braces
  // close the stream first.
  const std::string tmp = path + ".tmp";
  { std::ofstream(tmp, std::ios::trunc) << n; }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

std::function<void()> hold_repair(Db& db, std::string marker_folder) {
  return [&db, folder = std::move(marker_folder)] {
    const std::string waiting = folder + "/" + kRepairWritesWaiting;
    int told = -1;
    auto tell = [&] {
      if (const int n = db.writers_waiting(); n != told) write_count(waiting, told = n);
    };
    tell();
    hold_until_removed(folder + "/" + kRepairHeld, "the repair held before its new index takes the old one's place",
                       tell);
    ::unlink(waiting.c_str());
  };
}

}  // namespace sidecar
