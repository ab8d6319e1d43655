/*
 * Wraps a folder reader so that listing one chosen folder pauses before and after the real
 * listing, on the calling thread. Other calls go straight to the wrapped reader, which the wrapper
 * owns.
 */
#include "walk_hold.h"

#include "test_hold.h"

namespace sidecar {
namespace {

class HeldFolderReader final : public FolderReader {
 public:
  HeldFolderReader(std::unique_ptr<FolderReader> inner, std::string folder, std::string marker_folder)
      : inner_(std::move(inner)), folder_(std::move(folder)), marker_folder_(std::move(marker_folder)) {}

  std::expected<std::vector<FolderEntry>, int> list(const std::string& folder) override {
    // Compared as plain text, so another spelling of the same folder, such as one with a trailing
    // slash, is not held.
    if (folder != folder_) return inner_->list(folder);
    hold(kHeldBeforeListing);
    auto entries = inner_->list(folder);
    // The entries are already taken, so a change made during this hold is missing from them, while
    // one made during the first hold came before the listing.
    hold(kHeldAfterListing);
    return entries;
  }
  std::expected<EntryKind, int> kind_of(const std::string& path, bool follow) override {
    return inner_->kind_of(path, follow);
  }
  std::optional<FolderStamp> stamp(const std::string& folder) override { return inner_->stamp(folder); }
  std::string mount_of(const std::string& folder) override { return inner_->mount_of(folder); }

 private:
  // Makes the marker and waits until it is gone.
  void hold(const char* name) const {
    hold_until_removed(marker_folder_ + "/" + name, "the walk held at " + folder_ + " (" + name + ")");
  }

  std::unique_ptr<FolderReader> inner_;
  std::string folder_, marker_folder_;
};

}  // namespace

std::unique_ptr<FolderReader> hold_walk_at(std::unique_ptr<FolderReader> reader, std::string folder,
                                           std::string marker_folder) {
  return std::make_unique<HeldFolderReader>(std::move(reader), std::move(folder), std::move(marker_folder));
}

}  // namespace sidecar
