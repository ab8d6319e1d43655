// What the user reads when the index was set aside or built anew: what happened,
// what was kept and what happens next, in plain words. The log's line says the
// same with SQLite's own words for the damage, for whoever looks into it.
#pragma once
#include <string>

namespace sidecar {

enum class RebuildCause {
  DamagedAtStart,  // the file was found damaged when the service started, and set aside
  ForeignAtStart,  // the file is no index this version reads, and was set aside
  DamagedInUse,    // damage met while the index was in use: a repair built it anew
};

// `carried`: what was carried over of the favourites and collections, as carried_over_text() says
// it; empty when nothing could be looked for. `kept_as`: where the old file is kept.
std::string rebuild_message(RebuildCause cause, const std::string& kept_as, const std::string& carried);

}  // namespace sidecar
