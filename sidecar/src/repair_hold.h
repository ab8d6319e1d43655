// A test switch's way to reach the moment a repair has read the old index and built the new one,
// and not yet put it in place: the repair holds there until the test lets it go, so a test of the
// writes made meanwhile never depends on timing.
#pragma once
#include "sqlite_db.h"

#include <functional>
#include <string>

namespace sidecar {

// The marker the held repair makes in the marker folder; it goes on once the test removes it.
inline constexpr const char* kRepairHeld = "repair-held";
// Beside it while it holds: how many writes wait for the repair to end (a number, rewritten
// whenever it changes), so a test lets the repair go once its writes are all waiting.
inline constexpr const char* kRepairWritesWaiting = "repair-writes-waiting";

// The hold, for IndexStore::set_before_replace. A hold the test does not end within 30 s ends by
// itself.
std::function<void()> hold_repair(Db& db, std::string marker_folder);

}  // namespace sidecar
