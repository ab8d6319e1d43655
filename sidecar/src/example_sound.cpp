/*
 * Turns an example sound into a descriptor for a similarity query. Both ways decode and describe
 * with the service's model, but a path first goes through the index, which may already hold the
 * descriptor and supplies the id to leave out of the results.
 */
#include "example_sound.h"

#include "analysis_audio.h"
#include "descriptor.h"
#include "library_paths.h"

#include <algorithm>

namespace sidecar {

std::expected<Example, ServiceError> example_from_upload(LibraryService& lib, const std::string& path) {
  auto model = lib.model();
  auto audio = read_analysis_audio(path, model->max_seconds);
  if (!audio) return std::unexpected(ServiceError{422, "unsupported_audio: " + audio.error()});
  auto described = describe_sound(*model, audio->mono, audio->rate);
  if (!described) return std::unexpected(ServiceError{422, "unsupported_audio: " + described.error()});
  return Example{std::move(described->descriptor)};
}

std::expected<Example, ServiceError> example_from_path(LibraryService& lib, const std::string& path) {
  auto rec = lib.store().file_by_path(path);
  if (!rec) return std::unexpected(storage_failure(rec.error()));
  // The outer result tells of a failed lookup, the inner one of a path that is not indexed.
  if (!*rec) {
    auto cfg = lib.config();
    bool inside = std::any_of(cfg.library_roots.begin(), cfg.library_roots.end(), [&](const LibraryRoot& r) {
      // The added slash keeps root /a/lib from matching /a/library/x.wav.
      return path.rfind(r.path + "/", 0) == 0 && resolves_inside(path, r.path);
    });
    if (!inside) return std::unexpected(ServiceError{404, "unknown_file"});
  }
  Example ex;
  // Descriptors of different models cannot be compared, so both version and width must match.
  if (*rec && (*rec)->analyzed_with == lib.model()->version && (*rec)->descriptor.size() == lib.model()->dimensions()) {
    ex.descriptor = (*rec)->descriptor;
    ex.self_id = (*rec)->id;
  } else {
    auto audio = read_analysis_audio(path, lib.model()->max_seconds);
    if (!audio) return std::unexpected(ServiceError{404, "unknown_file: " + audio.error()});
    auto described = describe_sound(*lib.model(), audio->mono, audio->rate);
    if (!described) return std::unexpected(ServiceError{422, "unsupported_audio: " + described.error()});
    ex.descriptor = std::move(described->descriptor);
    // Set even when the descriptor is made anew, so the file still does not find itself.
    if (*rec) ex.self_id = (*rec)->id;
  }
  return ex;
}

}  // namespace sidecar
