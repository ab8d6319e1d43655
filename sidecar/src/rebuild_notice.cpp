/*
 * Builds one notice from three pieces: a sentence chosen by the cause, what became of the
 * favourites and collections, and fixed text about the new indexing run and the old file.
 */
#include "rebuild_notice.h"

#include <cctype>

namespace sidecar {

std::string rebuild_message(RebuildCause cause, const std::string& kept_as, const std::string& carried) {
  std::string what;
  switch (cause) {
    case RebuildCause::DamagedAtStart:
      what = "The search index could not be read when Sonvex started, so a new one was built.";
      break;
    case RebuildCause::ForeignAtStart:
      what = "The search index was not one this version of Sonvex can read, so a new one was built.";
      break;
    case RebuildCause::DamagedInUse:
      what = "Part of the search index could not be read, so the repair built it anew.";
      break;
  }
  // The fallback keeps `kept` from being empty, so kept[0] below always exists. It carries no full
  // stop because the return adds one.
  std::string kept = carried.empty() ? "Favourites and collections start empty" : carried;
  kept[0] = char(std::toupper(static_cast<unsigned char>(kept[0])));
  return what + " " + kept + ". Your libraries are being indexed again; search results fill in as that runs. " +
         "The old index file is kept as " + kept_as + ".";
}

}  // namespace sidecar
