// The service's state and long-running work: library roots, the sound model,
// the in-memory descriptor table, and one background job at a time (indexing,
// keyword rebuild, index repair, fingerprint refresh) with its progress.
#pragma once
#include "analysis_guard.h"
#include "descriptor.h"
#include "descriptor_matrix.h"
#include "index_store.h"
#include "library_paths.h"
#include "mount_table.h"
#include "service_config.h"
#include "unreadable_files.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sidecar {

struct IndexProgress {
  std::string stage;  // "scan", "analyze", "prune", "keyword", "repair", "rehash"
  std::string stage_label;
  std::string stage_filename;
  int64_t current = 0, total = 0;
  int64_t files_indexed = 0, files_skipped = 0, files_failed = 0;
  double rate = 0;
  double eta_seconds = 0;
};

// What sound search reads: the descriptor matrix (its word columns follow
// `words`, the model's vocabulary in order) and the words the library's own
// names taught, with their prototypes.
struct SoundIndex {
  DescriptorMatrix matrix;
  std::vector<std::string> words;
  std::map<std::string, std::vector<std::vector<float>>> name_words;
  // Why the index could not be read into it (the stored descriptors or the names), when it could
  // not: then it holds part of the library or none, and no search answers from it.
  std::string unread;
};

struct RescanRequest {
  bool force = false;
  std::vector<std::string> roots;  // empty: every enabled root
  // Only files the index lacks are read; those it holds stay as they are whatever their size and
  // modification time say (a library just located: whether its changed files are refreshed in
  // place or analysed again is the user's choice).
  bool only_unindexed = false;
};

// The index check is the one job running (`running`, empty when none runs) or waiting (`waiting`, the
// queued jobs' names): queued at start, it may not have begun yet.
bool only_the_check_due(std::string_view running, const std::vector<std::string_view>& waiting);

class LibraryService {
 public:
  LibraryService(std::string data_dir, std::string models_dir, std::unique_ptr<IndexStore> store, ServiceConfig config);
  ~LibraryService();

  IndexStore& store() { return *store_; }
  const std::string& data_dir() const { return data_dir_; }

  // Model: loaded from the models directory, polled until it appears.
  bool model_ready() const { return model_ready_.load(); }
  // A model file was found and is being read (with the stored descriptors);
  // neither ready nor loading means the models are missing or unusable.
  bool model_loading() const { return model_loading_.load(); }
  std::shared_ptr<const DescriptorModel> model() const;
  void poll_model();

  ServiceConfig config() const;
  // Applies `change` to a copy, saves it, and only then makes it current.
  std::expected<ServiceConfig, std::string> update_config(const std::function<std::expected<void, std::string>(ServiceConfig&)>& change);
  // Makes `change` current without writing the settings file: for what start-up finds in the file
  // as it stands (an entry set aside is written back as it was read).
  void change_config_in_memory(const std::function<void(ServiceConfig&)>& change);
  // The roots whose indexed files search, browse and the file count leave out: a disabled library's,
  // and those of entries set aside for the library that holds their folder, whose files are its.
  std::vector<std::string> roots_left_out() const;

  // Background work.
  bool busy() const { return busy_.load(); }
  std::string running_job() const;
  /** An index run is under way or waiting its turn. */
  bool index_job_due() const;
  /** The index check is the one job running or waiting: queued at start, it may not have begun yet. */
  bool check_alone_due() const;
  void start_rescan(RescanRequest req);
  std::expected<void, std::string> start_job(const std::string& name, std::function<void()> work);
  void request_stop();
  bool stop_requested() const { return stop_.load(); }
  void wait_idle();

  nlohmann::json status_json();

  // Runs `read` with the sound index held still (writers wait; readers share); when the index
  // could not be read into it, answers why instead.
  std::expected<void, std::string> read_sound_index(const std::function<void(const SoundIndex&)>& read) const;

  void log_line(const std::string& line);
  void set_progress(const std::function<void(IndexProgress&)>& f);

  // Keyword index bookkeeping, reported in the status.
  void record_keyword_end(const std::string& outcome, const std::string& line);
  void set_integrity(const std::string& status, const std::string& repair_error = "", int64_t recoverable = 0);
  // The index was set aside or rebuilt: logs the note's line and reports it in the status as the
  // latest rebuild, with the user's message and an id no other rebuild had, so the page tells it once.
  void note_rebuild(const IndexNote& note);
  // Queues a check of the keyword table against the files table; a mismatch is
  // reported as "drift" with the number of rows a repair re-links. `before_reading`, when
  // given, runs in the check just before it reads the index (a test switch's hold).
  void start_verify(std::function<void()> before_reading = {});
  // Queues the repair: database check, keyword table rebuilt from the files.
  std::expected<void, std::string> start_repair();

  // A configured library's folder as it stands now; reachable means online.
  FolderPresence presence_of(const LibraryRoot& root) const;
  // Some of the library's files are kept, out of reach, because the disk or mount they were found on
  // is not at their place, as its last scan saw, and still is not: the library is offline.
  bool files_away(const LibraryRoot& root) const;
  bool root_reachable(const std::string& root) const;

  // Test-only: a pause after every indexed batch but the last, so progress can be watched.
  void set_batch_pause_ms(unsigned ms) { batch_pause_ms_ = ms; }
  // Test-only: the process aborts when indexing reads a file of this name. Set before any job.
  void set_crash_on_file(std::optional<std::string> name) { crash_on_file_ = std::move(name); }
  // Test-only: indexing's walk holds around each listing of this folder (walk_hold.h). Set before any job.
  void set_walk_hold(std::optional<std::string> folder) { walk_hold_ = std::move(folder); }
  // Test-only: indexing holds a file of this name in hand, unread, until it is stopped, as a
  // read that takes long. Set before any job.
  void set_hold_on_file(std::optional<std::string> name) { hold_on_file_ = std::move(name); }

 private:
  void run_index(RescanRequest req);
  // Notes the device the library's folder is on, when it is not the one noted.
  void note_folder_device(const LibraryRoot& root, uint64_t device);
  // Notes what a scan of the library at `root` found away (AwayMounts).
  void note_away_mounts(const std::string& root, AwayMounts away);
  // The device most of the library's indexed files were read from, if any were; why it could not
  // be read, when it could not.
  std::expected<std::optional<uint64_t>, std::string> device_of_indexed_files(const std::string& root);
  void reload_descriptors();
  // Learns the name-taught words again from every indexed file's path. A failed read leaves the
  // sound index marked unread, never emptied.
  void relearn_name_words();
  void note_sound_index_unread(const std::string& why);
  void worker_loop();

  std::string data_dir_, models_dir_;
  std::unique_ptr<IndexStore> store_;

  mutable std::mutex config_mu_;
  ServiceConfig config_;

  mutable std::mutex model_mu_;
  std::shared_ptr<const DescriptorModel> model_;
  std::atomic<bool> model_ready_{false};
  std::atomic<bool> model_loading_{false};

  mutable std::shared_mutex sound_mu_;
  SoundIndex sound_;

  mutable std::mutex job_mu_;
  std::condition_variable job_cv_;
  std::deque<std::pair<std::string, std::function<void()>>> jobs_;
  std::string current_job_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> batch_pause_ms_{0};
  std::optional<std::string> crash_on_file_;
  std::optional<std::string> walk_hold_;
  std::optional<std::string> hold_on_file_;
  AnalysisGuard guard_;
  bool shutting_down_ = false;
  std::thread worker_;

  mutable std::mutex status_mu_;
  IndexProgress progress_;
  bool has_progress_ = false;
  std::deque<std::string> log_;
  nlohmann::json last_keyword_end_;  // null or {id, outcome, line, ended_at}
  int64_t keyword_end_seq_ = 0;
  std::string integrity_status_ = "ok";
  nlohmann::json last_rebuild_;  // null or {id, line}
  std::string repair_error_;
  int64_t recoverable_ = 0;
  UnreadableFiles unreadable_;
  std::map<std::string, AwayMounts> away_mounts_;  // by library, as its last scan saw (status_mu_)
};

}  // namespace sidecar
