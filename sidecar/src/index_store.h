// The index database: indexed files with their keyword table, favourites and
// collections. Every change that touches several rows runs in one transaction.
#pragma once
#include "sqlite_db.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

struct FileRecord {
  int64_t id = 0;
  std::string library_root, relative_path, file_path;
  int64_t size = 0, mtime_ns = 0, device = 0, inode = 0;
  int64_t sample_rate = 0, channels = 0, bits = 0, channel_mask = 0;
  double duration = 0;
  std::string format;
  bool layout_refused = false;
  std::string description, info;
  std::vector<float> descriptor;  // empty until analysed with a model
  double loudness_db = -120;      // mean level of the sounding part, dBFS
  std::string analyzed_with;
  std::string mount;  // the key of the mount it was found on (mount_table.h); "" when not noted
};

// A stored descriptor with what the search keeps beside it.
struct StoredDescriptor {
  int64_t id = 0;
  std::vector<float> descriptor;
  float loudness_db = -120;
  std::string relative_path;
};

struct Fingerprint {
  int64_t id = 0, size = 0, mtime_ns = 0;
  std::string analyzed_with;
  int64_t device = 0;  // the file was read from
  std::string mount;   // it was found on, "" when not noted
};

// Columns every row query selects, in the order read_file_row expects.
extern const char* const kFileColumns;
FileRecord read_file_row(const SqlRow& row, int first_col = 0);

// Result row record as the front end reads it.
nlohmann::json file_row_json(const FileRecord& f);

// A count as a reply gives it: null where it could not be counted, never a 0 that reads as none.
nlohmann::json count_json(const std::expected<int64_t, std::string>& n);

// Keyword fields: words of the file name, of its folders, the description and the info text.
struct KeywordFields {
  std::string file_name, folder, description, info;
};
KeywordFields keyword_fields(const FileRecord& f);

// A line about how the index was opened, for the service's log; those `for_user` also go to the
// status log the page shows (an upgrade, an index set aside), a new index's birth does not.
struct IndexNote {
  std::string text;
  bool for_user = true;
  bool set_aside = false;  // the index was set aside and a new one built: news the window shows once
  std::string message;     // that news in the user's words (rebuild_notice.h)
};

class IndexStore {
 public:
  // Opens the index, bringing an older one up to date (index_schema.h). An index
  // from a newer version is refused, untouched. A file that is no index of ours
  // is renamed aside (".unreadable", then ".unreadable.2", ...) and a new index
  // is begun. What happened beyond a plain open is added to `notes`.
  static std::expected<std::unique_ptr<IndexStore>, std::string> open(const std::string& db_path,
                                                                      std::vector<IndexNote>* notes = nullptr);

  Db& db() { return *db_; }

  // For an index found damaged while in use: makes it a new index that holds
  // what can still be read of the favourites and collections, in place, so
  // every connection reads the new one; the damaged file is kept as a copy
  // beside it. Answers the note that tells it: the log's line and the user's message.
  // Every other write waits from before the damaged file is read until the new content is in
  // place, then lands in the new index.
  std::expected<IndexNote, std::string> rebuild_damaged(const std::string& damage);
  // Test-only: runs in a rebuild once the new index is made and before it takes the old one's place,
  // while writes wait.
  void set_before_replace(std::function<void()> hook) { before_replace_ = std::move(hook); }

  std::expected<std::map<std::string, Fingerprint>, std::string> fingerprints_under(const std::string& root);
  // Inserts or replaces files by path, keeping the id of a path already indexed; answers each
  // file's id in order, or why its row could not be written (the others are written all the
  // same). The whole batch fails only when the index cannot take any of it.
  using RowOutcome = std::expected<int64_t, std::string>;
  std::expected<std::vector<RowOutcome>, std::string> upsert_files(const std::vector<FileRecord>& files);
  std::expected<int64_t, std::string> delete_files(const std::vector<int64_t>& ids);
  std::expected<int64_t, std::string> delete_root(const std::string& root);
  // The files of every root in one transaction: all leave the index, or none.
  std::expected<int64_t, std::string> delete_roots(const std::vector<std::string>& roots);
  // The library roots that indexed files belong to.
  std::expected<std::vector<std::string>, std::string> indexed_roots();
  std::expected<void, std::string> update_fingerprint(int64_t id, int64_t size, int64_t mtime_ns, int64_t dev,
                                                      int64_t ino);
  // Notes the mount each file (id → mount key) was found on, in one transaction.
  std::expected<void, std::string> note_mounts(const std::vector<std::pair<int64_t, std::string>>& mounts);
  std::expected<std::optional<FileRecord>, std::string> file_by_id(int64_t id);
  std::expected<std::optional<FileRecord>, std::string> file_by_path(const std::string& path);
  std::expected<std::vector<FileRecord>, std::string> files_by_ids(const std::vector<int64_t>& ids);
  // All descriptors stored with this model version, for the in-memory matrix.
  std::expected<std::vector<StoredDescriptor>, std::string> all_descriptors(const std::string& model_version);

  // Counts answer why they could not be counted (a damaged index) rather than a count of 0.
  std::expected<int64_t, std::string> file_count();
  // The files of every library but the `left_out` ones (the disabled libraries, which search and
  // browse leave out too).
  std::expected<int64_t, std::string> file_count(const std::vector<std::string>& left_out);
  std::expected<int64_t, std::string> keyword_row_count();
  // Rebuilds the keyword table from the files table.
  std::expected<int64_t, std::string> rebuild_keyword_table();
  // Files without keyword rows or keyword rows without files.
  std::expected<int64_t, std::string> keyword_drift_count();

  std::expected<std::optional<std::string>, std::string> get_state(const std::string& key);
  std::expected<void, std::string> set_state(const std::string& key, const std::string& value);

  // Peaks cache, keyed by file id and the version that produced it.
  std::optional<std::string> cached_peaks(int64_t id, const std::string& version);
  void store_peaks(int64_t id, const std::string& version, const std::string& bytes);

 private:
  IndexStore(std::string path, std::unique_ptr<Db> db) : path_(std::move(path)), db_(std::move(db)) {}
  std::string path_;
  std::unique_ptr<Db> db_;
  std::function<void()> before_replace_;
};

// The id the next new row of `table` ("files", "collections") takes: by the next id kept under
// `key` in the state table and the highest id the table holds (file_ids.h). The next id after the
// ids given is kept with keep_next_id(), in the same transaction, so an id is never given again.
std::expected<int64_t, std::string> read_next_id(Db& db, const char* key, const char* table);
std::expected<void, std::string> keep_next_id(Db& db, const char* key, int64_t next);

// Ids of a collection and every collection below it (at most 64 levels deep); none when there is
// no such collection.
std::expected<std::vector<int64_t>, std::string> collection_subtree(Db& db, int64_t id);

}  // namespace sidecar
