// Favourite files, favourite folders, exclusions and nested collections.
// Collection errors are the words the front end distinguishes, optionally
// followed by ":" and a detail, each with the status it is answered with.
#pragma once
#include "index_store.h"
#include "service_error.h"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

inline constexpr size_t kCollectionNameMax = 120;
inline constexpr int kCollectionDepthMax = 16;

// Every favourite, favourite folder, exclusion and collection; a read that fails fails it all.
std::expected<nlohmann::json, ServiceError> favorites_json(Db& db);

std::expected<void, ServiceError> set_favorite_file(Db& db, const std::string& file_path, bool on);
std::expected<void, ServiceError> set_favorite_folder(Db& db, const std::string& root, const std::string& folder, bool on);
std::expected<void, ServiceError> rename_favorite_folder(Db& db, const std::string& root, const std::string& folder,
                                                        const std::string& display_name);
std::expected<void, ServiceError> set_favorite_exclusion(Db& db, const std::string& root, const std::string& rel, bool on);

struct NewCollection {
  int64_t id = 0;
  std::string name;  // as kept: cleaned and trimmed
};
std::expected<NewCollection, ServiceError> create_collection(Db& db, const std::string& name,
                                                             std::optional<int64_t> parent);
std::expected<void, ServiceError> rename_collection(Db& db, int64_t id, const std::string& name);
// children: "" (refused when there are sub-collections), "move_up" or "delete_subtree".
// Answers the renames made to fit moved sub-collections beside their new siblings.
std::expected<nlohmann::json, ServiceError> delete_collection(Db& db, int64_t id, const std::string& children);

struct CollectionItems {
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> folders;  // (library_root, folder_path)
};
std::expected<void, ServiceError> add_collection_items(Db& db, int64_t id, const CollectionItems& items);
std::expected<void, ServiceError> remove_collection_items(Db& db, int64_t id, const CollectionItems& items);

}  // namespace sidecar
