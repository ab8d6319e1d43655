// A test switch's way to put a change at a chosen point of a library walk: the
// walk holds just before and just after it lists one folder until the test has
// made its change there (a folder renamed away and back, say), so that a test
// of what the scan makes of it never depends on timing.
#pragma once
#include "library_walk.h"

#include <memory>
#include <string>

namespace sidecar {

// The marker files the held walk makes in `marker_folder`, each left in place until the test
// removes it: `walk-held-before-listing`, then `walk-held-after-listing`.
inline constexpr const char* kHeldBeforeListing = "walk-held-before-listing";
inline constexpr const char* kHeldAfterListing = "walk-held-after-listing";

// `reader`, holding around each listing of `folder`. A hold that the test does not end within
// 30 s ends by itself.
std::unique_ptr<FolderReader> hold_walk_at(std::unique_ptr<FolderReader> reader, std::string folder,
                                           std::string marker_folder);

}  // namespace sidecar
