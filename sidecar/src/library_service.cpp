#include "library_service.h"

#include "absent_files.h"
#include "background_priority.h"
#include "library_paths.h"
#include "library_walk.h"
#include "mount_table.h"
#include "walk_hold.h"

#include "analysis_audio.h"
#include "audio_file.h"
#include "sound_vocabulary.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace sidecar {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kLogLines = 200;
constexpr size_t kBatch = 64;
constexpr const char* kPathHeldElsewhere =
    "its path is held in the index by a file of another disk or mount, which is not mounted here now";

int64_t mtime_ns_of(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// A file the scan found to be read.
struct Pending {
  std::string root, rel, path;
  std::string source;  // the path with links resolved: what is read
  struct stat st;
  std::string mount;  // the key of the mount it was found on
};

// The file's record: its header, its length from what decodes and, with a
// model, its analysis.
std::expected<FileRecord, std::string> read_for_index(const Pending& pf, const DescriptorModel* model) {
  FileRecord f;
  AudioInfo info;
  if (model) {
    auto audio = read_analysis_audio(pf.source, model->max_seconds);
    if (!audio) return std::unexpected(audio.error());
    auto described = describe_sound(*model, audio->mono, audio->rate);
    if (!described) return std::unexpected(described.error());
    f.descriptor = std::move(described->descriptor);
    f.loudness_db = described->loudness_db;
    f.analyzed_with = model->version;
    info = audio->info;
    auto length = decoded_length(pf.source, *audio);
    if (!length) return std::unexpected(length.error());
    info.set_frames(*length);
  } else {
    auto probed = probe_audio_file(pf.source);
    if (!probed) return std::unexpected(probed.error());
    info = *probed;
    auto length = decodable_frames(pf.source, info);
    if (!length) return std::unexpected(length.error());
    info.set_frames(*length);
  }
  f.library_root = pf.root;
  f.relative_path = pf.rel;
  f.file_path = pf.path;
  f.size = pf.st.st_size;
  f.mtime_ns = mtime_ns_of(pf.st);
  f.device = int64_t(pf.st.st_dev);
  f.inode = int64_t(pf.st.st_ino);
  f.sample_rate = info.sample_rate;
  f.channels = info.channels;
  f.bits = info.bits;
  f.channel_mask = info.channel_mask;
  f.duration = info.duration_seconds;
  f.format = info.format;
  f.layout_refused = info.layout_refused;
  f.description = info.description;
  f.info = info.info;
  f.mount = pf.mount;
  return f;
}

// Why a library is offline, or nothing when it is online.
std::optional<std::string> offline_reason(FolderPresence presence) {
  switch (presence) {
    case FolderPresence::Online: return std::nullopt;
    case FolderPresence::Unreachable: return "library folder is not reachable";
    case FolderPresence::Unmounted:
      return "library folder is empty and on another device than the one it was indexed on (its disk or share is not mounted)";
  }
  return std::nullopt;
}

std::vector<std::string> left_out_of_search(const ServiceConfig& c) {
  std::vector<std::string> out;
  for (const auto& r : c.library_roots)
    if (!r.enabled) out.push_back(r.path);
  // An entry set aside as the library in use listed again names that library's files.
  for (const auto& u : c.unread_libraries)
    if (!u.held_by.empty() && u.library && u.library->path != u.held_by) out.push_back(u.library->path);
  return out;
}

// The library entries of the settings file that are not in use, and why, for the library panel. One
// set aside for the library that holds its folder may be removed on its own unless it names that
// library's own path (it is then the same library listed twice: removing that library removes both).
nlohmann::json set_aside_json(const ServiceConfig& c) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& u : c.unread_libraries) {
    if (u.path.empty()) continue;
    const bool held = !u.held_by.empty() && u.library;
    out.push_back({{"path", u.path},
                   {"why", held ? u.why : "its entry in " + std::string(kSettingsFileName) + " cannot be read (" + u.why + ")"},
                   {"removable", held && u.library->path != u.held_by}});
  }
  return out;
}

[[noreturn]] void simulate_crash(const std::string& path) {
  std::fprintf(stderr, "sonvex-ornit-sidecar: simulated crash while reading %s\n", path.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

LibraryService::LibraryService(std::string data_dir, std::string models_dir, std::unique_ptr<IndexStore> store,
                               ServiceConfig config)
    : data_dir_(std::move(data_dir)), models_dir_(std::move(models_dir)), store_(std::move(store)),
      config_(std::move(config)), guard_(data_dir_, *store_) {
  worker_ = std::thread([this] { worker_loop(); });
}

LibraryService::~LibraryService() {
  {
    std::lock_guard lock(job_mu_);
    shutting_down_ = true;
    jobs_.clear();
  }
  stop_ = true;
  job_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::shared_ptr<const DescriptorModel> LibraryService::model() const {
  std::lock_guard lock(model_mu_);
  return model_;
}

void LibraryService::poll_model() {
  if (model_ready_) return;
  std::error_code ec;
  model_loading_ = fs::exists(fs::path(models_dir_) / kModelFileName, ec);
  auto m = load_descriptor_model(models_dir_);
  if (!m) {
    model_loading_ = false;
    return;
  }
  {
    std::lock_guard lock(model_mu_);
    model_ = std::make_shared<const DescriptorModel>(std::move(*m));
  }
  reload_descriptors();
  model_ready_ = true;
  model_loading_ = false;
  // Files indexed before the model arrived get their descriptors now.
  bool has_roots = !config().library_roots.empty();
  if (has_roots) start_rescan({});
}

void LibraryService::reload_descriptors() {
  auto m = model();
  if (!m) return;
  auto all = store_->all_descriptors(m->version);
  {
    std::unique_lock lock(sound_mu_);
    sound_.words.clear();
    DescriptorMatrix::WordPrototypes prototypes;
    for (const auto& [word, w] : m->words) {
      sound_.words.push_back(word);
      prototypes.push_back(w.prototypes);
    }
    sound_.matrix.reset(m->dimensions(), std::move(prototypes));
    sound_.unread.clear();
    if (all)
      for (const auto& d : *all) sound_.matrix.upsert(d.id, d.descriptor, d.loudness_db);
  }
  if (!all) return note_sound_index_unread(all.error());
  relearn_name_words();
}

void LibraryService::note_sound_index_unread(const std::string& why) {
  {
    std::unique_lock lock(sound_mu_);
    if (!sound_.unread.empty()) return;
    sound_.unread = why;
  }
  log_line("ERROR reading the index for sound search: " + why);
}

void LibraryService::relearn_name_words() {
  auto m = model();
  if (!m) return;
  std::vector<std::pair<int64_t, std::string>> paths;
  auto listed = store_->db().query("SELECT id, relative_path FROM files", {},
                                   [&](const SqlRow& r) { paths.emplace_back(r.i64(0), r.text(1)); });
  // A list that could not be read is not a library without files: no row leaves for it.
  if (!listed) return note_sound_index_unread(listed.error());
  // Copied out so the clustering runs without holding searches or indexing up.
  std::vector<std::vector<std::string>> words;
  std::vector<float> vectors;
  size_t dims = 0;
  {
    std::shared_lock lock(sound_mu_);
    dims = sound_.matrix.dims();
    for (const auto& [id, rel] : paths) {
      auto row = sound_.matrix.row_of(id);
      if (!row) continue;
      words.push_back(name_words(rel, *m));
      vectors.insert(vectors.end(), sound_.matrix.row(*row), sound_.matrix.row(*row) + dims);
    }
  }
  std::vector<const float*> rows;
  for (size_t i = 0; i < words.size(); ++i) rows.push_back(vectors.data() + i * dims);
  auto learnt = learn_name_words(words, rows, dims, *m);
  std::unordered_set<int64_t> present;
  for (const auto& p : paths) present.insert(p.first);
  std::unique_lock lock(sound_mu_);
  sound_.name_words = std::move(learnt);
  // Rows of files that left the index (a removed library) go too.
  std::vector<int64_t> stale;
  for (size_t r = 0; r < sound_.matrix.rows(); ++r)
    if (!present.count(sound_.matrix.id_at(r))) stale.push_back(sound_.matrix.id_at(r));
  for (auto id : stale) sound_.matrix.erase(id);
}

ServiceConfig LibraryService::config() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

std::expected<ServiceConfig, std::string> LibraryService::update_config(
    const std::function<std::expected<void, std::string>(ServiceConfig&)>& change) {
  std::lock_guard lock(config_mu_);
  ServiceConfig copy = config_;
  if (auto r = change(copy); !r) return std::unexpected(r.error());
  if (auto r = save_service_config(data_dir_, copy); !r) return std::unexpected(r.error());
  config_ = copy;
  return copy;
}

void LibraryService::change_config_in_memory(const std::function<void(ServiceConfig&)>& change) {
  std::lock_guard lock(config_mu_);
  change(config_);
}

std::vector<std::string> LibraryService::roots_left_out() const {
  return left_out_of_search(config());
}

FolderPresence LibraryService::presence_of(const LibraryRoot& root) const {
  return folder_presence(look_at_folder(root.path), root.folder_device);
}

bool LibraryService::files_away(const LibraryRoot& root) const {
  AwayMounts away;
  {
    std::lock_guard lock(status_mu_);
    const auto found = away_mounts_.find(root.path);
    if (found == away_mounts_.end()) return false;
    away = found->second;
  }
  // A disk may be back since: where it was looked for is looked at again.
  MountTable mounts;
  return std::ranges::any_of(away, [&](const auto& mount) {
    return match_mounts(mount.first, mounts.key_of(mount.second)) == MountMatch::Other;
  });
}

void LibraryService::note_away_mounts(const std::string& root, AwayMounts away) {
  std::lock_guard lock(status_mu_);
  if (away.empty()) away_mounts_.erase(root);
  else away_mounts_[root] = std::move(away);
}

bool LibraryService::root_reachable(const std::string& root) const {
  for (const auto& r : config().library_roots)
    if (r.path == root) return presence_of(r) == FolderPresence::Online;
  return folder_presence(look_at_folder(root), std::nullopt) == FolderPresence::Online;
}

void LibraryService::note_folder_device(const LibraryRoot& root, uint64_t device) {
  if (root.folder_device == device) return;
  auto saved = update_config([&](ServiceConfig& c) -> std::expected<void, std::string> {
    for (auto& r : c.library_roots)
      if (r.path == root.path) r.folder_device = device;
    return {};
  });
  if (!saved) log_line("  NOTE " + root.path + ": its folder's device could not be recorded: " + saved.error());
}

std::expected<std::optional<uint64_t>, std::string> LibraryService::device_of_indexed_files(const std::string& root) {
  std::optional<uint64_t> device;
  auto r = store_->db().query(
      "SELECT device FROM files WHERE library_root = ? GROUP BY device ORDER BY COUNT(*) DESC LIMIT 1", {root},
      [&](const SqlRow& row) { device = uint64_t(row.i64(0)); });
  if (!r) return std::unexpected(r.error());
  return device;
}

std::string LibraryService::running_job() const {
  std::lock_guard lock(job_mu_);
  return current_job_;
}

bool LibraryService::index_job_due() const {
  std::lock_guard lock(job_mu_);
  if (current_job_ == "index") return true;
  return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j.first == "index"; });
}

bool only_the_check_due(std::string_view running, const std::vector<std::string_view>& waiting) {
  if (!running.empty() && running != "verify") return false;
  return (!running.empty() || !waiting.empty()) &&
         std::all_of(waiting.begin(), waiting.end(), [](std::string_view j) { return j == "verify"; });
}

bool LibraryService::check_alone_due() const {
  std::lock_guard lock(job_mu_);
  std::vector<std::string_view> waiting;
  for (const auto& j : jobs_) waiting.push_back(j.first);
  return only_the_check_due(current_job_, waiting);
}

void LibraryService::worker_loop() {
  for (;;) {
    std::pair<std::string, std::function<void()>> job;
    {
      std::unique_lock lock(job_mu_);
      job_cv_.wait(lock, [&] { return shutting_down_ || !jobs_.empty(); });
      if (shutting_down_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      current_job_ = job.first;
      busy_ = true;
      stop_ = false;
    }
    run_at_background_priority(job.second);
    {
      std::lock_guard lock(job_mu_);
      current_job_.clear();
      busy_ = !jobs_.empty();
    }
    job_cv_.notify_all();
  }
}

std::expected<void, std::string> LibraryService::start_job(const std::string& name, std::function<void()> work) {
  std::lock_guard lock(job_mu_);
  if (shutting_down_) return std::unexpected("shutting_down");
  // One index job at a time; a repeated request while one waits is merged.
  for (const auto& j : jobs_)
    if (j.first == name) return {};
  jobs_.emplace_back(name, std::move(work));
  busy_ = true;
  job_cv_.notify_all();
  return {};
}

void LibraryService::start_rescan(RescanRequest req) {
  start_job("index", [this, req] { run_index(req); });
}

void LibraryService::request_stop() {
  std::lock_guard lock(job_mu_);
  jobs_.clear();
  if (!current_job_.empty()) stop_ = true;
}

void LibraryService::wait_idle() {
  std::unique_lock lock(job_mu_);
  job_cv_.wait(lock, [&] { return shutting_down_ || (jobs_.empty() && current_job_.empty()); });
}

void LibraryService::log_line(const std::string& line) {
  std::lock_guard lock(status_mu_);
  log_.push_back(line);
  while (log_.size() > kLogLines) log_.pop_front();
}

void LibraryService::note_rebuild(const IndexNote& note) {
  log_line(note.text);
  std::lock_guard lock(status_mu_);
  // Wall-clock milliseconds: a rebuild of a later run never takes the id of one the page has shown.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  last_rebuild_ = {{"id", std::max<int64_t>(ms, last_rebuild_.is_null() ? 0 : last_rebuild_["id"].get<int64_t>() + 1)},
                   {"line", note.text},
                   {"message", note.message}};
}

void LibraryService::set_progress(const std::function<void(IndexProgress&)>& f) {
  std::lock_guard lock(status_mu_);
  has_progress_ = true;
  f(progress_);
}

void LibraryService::record_keyword_end(const std::string& outcome, const std::string& line) {
  std::lock_guard lock(status_mu_);
  last_keyword_end_ = {{"id", ++keyword_end_seq_},
                       {"outcome", outcome},
                       {"line", line},
                       {"ended_at", std::chrono::duration<double>(Clock::now().time_since_epoch()).count()}};
}

void LibraryService::set_integrity(const std::string& status, const std::string& repair_error, int64_t recoverable) {
  std::lock_guard lock(status_mu_);
  integrity_status_ = status;
  repair_error_ = repair_error;
  recoverable_ = recoverable;
}

void LibraryService::start_verify(std::function<void()> before_reading) {
  start_job("verify", [this, before_reading = std::move(before_reading)] {
    if (before_reading) before_reading();
    auto drift = store_->keyword_drift_count();
    if (!drift) {
      // A check that could not run is no repair that failed: the log keeps its words. Damage it met
      // is reported as damage from now on; a check stopped by anything else is paused.
      log_line("ERROR checking the index: " + drift.error());
      if (!is_damage_error(drift.error())) set_integrity("degraded");
      return;
    }
    if (*drift > 0) {
      log_line("Index check: " + std::to_string(*drift) + " keyword entries do not match their files");
      set_integrity("drift", "", *drift);
    }
  });
}

std::expected<void, std::string> LibraryService::start_repair() {
  std::string previous_error;
  {
    std::lock_guard lock(status_mu_);
    previous_error = repair_error_;
  }
  set_integrity("repairing");
  auto queued = start_job("repair", [this] {
    std::string problem;
    auto checked = store_->db().query("PRAGMA quick_check", {}, [&](const SqlRow& r) {
      if (r.text(0) != "ok" && problem.empty()) problem = r.text(0);
    });
    if (stop_) {
      // Cancelled before anything changed: the index is as it was.
      auto drift = store_->keyword_drift_count().value_or(0);
      set_integrity(drift > 0 ? "drift" : "ok", "", drift);
      return;
    }
    if (!checked && problem.empty()) {
      // Only a damaged file is built anew; a check that could not run changes nothing.
      if (!is_damage_error(checked.error())) {
        set_integrity("degraded", checked.error());
        return;
      }
      problem = checked.error();
    }
    // A read met damage that the check does not see (inside the keyword table's own data):
    // the file is built anew all the same.
    if (problem.empty()) problem = store_->db().damage_met().value_or("");
    if (problem.empty()) {
      auto rebuilt = store_->rebuild_keyword_table();
      if (rebuilt) {
        log_line("Index repaired: keyword table rebuilt for " + std::to_string(*rebuilt) + " files");
        set_integrity("ok");
        return;
      }
      if (!is_damage_error(rebuilt.error())) {
        auto drift = store_->keyword_drift_count().value_or(0);
        set_integrity(drift > 0 ? "drift" : "ok", rebuilt.error(), drift);
        return;
      }
      problem = rebuilt.error();
    }
    // What cannot be read is built anew: the files by indexing them again, the favourites and
    // collections from what can still be read of them.
    auto told = store_->rebuild_damaged(problem);
    if (!told) {
      set_integrity("degraded", told.error());
      return;
    }
    std::fprintf(stderr, "sonvex-ornit-sidecar: %s\n", told->text.c_str());
    note_rebuild(*told);
    reload_descriptors();
    // Queued before the repair says it has ended, so no reader of the status sees a finished
    // repair with no indexing under way while the libraries are still to be indexed anew.
    if (!config().library_roots.empty()) start_rescan({});
    set_integrity("ok");
  });
  if (!queued) set_integrity("ok", previous_error);
  return queued;
}

std::expected<void, std::string> LibraryService::read_sound_index(
    const std::function<void(const SoundIndex&)>& read) const {
  std::shared_lock lock(sound_mu_);
  if (!sound_.unread.empty()) return std::unexpected(sound_.unread);
  read(sound_);
  return {};
}


nlohmann::json LibraryService::status_json() {
  auto cfg = config();
  nlohmann::json roots = nlohmann::json::array(), offline = nlohmann::json::array(),
                 ignored = nlohmann::json::array(), disabled = nlohmann::json::array();
  std::vector<std::string> root_paths;
  // Checks and repairs are reported through index_integrity, not as indexing; an index run
  // waiting behind one (the start-up scan waits behind the start-up check) is indexing. Read
  // before what a scan changes (which files are away, the count): a status that says no index run
  // is due then tells what the last one found, not what was true while it was ending.
  const bool ingesting = index_job_due();
  for (const auto& r : cfg.library_roots) {
    roots.push_back(r.path);
    root_paths.push_back(r.path);
    if (presence_of(r) != FolderPresence::Online || files_away(r)) offline.push_back(r.path);
    if (r.ignored) ignored.push_back(r.path);
    if (!r.enabled) disabled.push_back(r.path);
  }
  nlohmann::json s = {{"is_ingesting", ingesting},
                      // What search and browse reach: a disabled library's kept index is not counted.
                      {"file_count", count_json(store_->file_count(left_out_of_search(cfg)))},
                      {"library_roots", roots},
                      {"offline_roots", offline},
                      {"ignored_roots", ignored},
                      {"disabled_roots", disabled},
                      {"set_aside_libraries", set_aside_json(cfg)},
                      {"model_ready", model_ready()},
                      {"unreadable", unreadable_.status_json(root_paths)}};
  std::lock_guard lock(status_mu_);
  if (has_progress_ && ingesting) {
    s["progress"] = {{"stage", progress_.stage},
                     {"stage_label", progress_.stage_label},
                     {"stage_filename", progress_.stage_filename},
                     {"current", progress_.current},
                     {"total", progress_.total},
                     {"eta_seconds", progress_.eta_seconds},
                     {"files_indexed", progress_.files_indexed},
                     {"files_skipped", progress_.files_skipped},
                     {"files_failed", progress_.files_failed},
                     {"rate", progress_.rate}};
  } else {
    s["progress"] = nullptr;
  }
  s["log"] = nlohmann::json(std::vector<std::string>(log_.begin(), log_.end()));
  nlohmann::json kw = {{"layout", "keyed"},
                       {"dead", false},
                       {"ignored", cfg.keyword_update_ignored},
                       {"updating", running_job() == "keyword"}};
  if (!last_keyword_end_.is_null()) {
    double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    kw["last_end"] = {{"id", last_keyword_end_["id"]},
                      {"outcome", last_keyword_end_["outcome"]},
                      {"line", last_keyword_end_["line"]},
                      {"age_s", now - last_keyword_end_["ended_at"].get<double>()}};
  }
  s["keyword_index"] = kw;
  // Damage a read met stands until a repair builds the index anew; a repair under way says so.
  const bool damaged = store_->db().damage_met().has_value() && integrity_status_ != "repairing";
  // A write that found no room (or no working disk) stands until a write succeeds.
  const auto unwritable = store_->db().write_failure();
  const std::string integrity = damaged                                                ? "damaged"
                                : unwritable && integrity_status_ != "repairing" ? "unwritable"
                                                                                 : integrity_status_;
  s["index_integrity"] = {{"status", integrity},
                          {"write_error", unwritable ? nlohmann::json(*unwritable) : nlohmann::json(nullptr)},
                          {"recoverable", recoverable_},
                          {"reembed", 0},
                          {"deferred_disabled", 0},
                          {"repair_error", repair_error_.empty() ? nlohmann::json(nullptr) : nlohmann::json(repair_error_)},
                          {"attempts", 0},
                          {"sig_missing", 0},
                          {"pending_swap_unresolved", false}};
  s["index_rebuilt"] = last_rebuild_;
  return s;
}

void LibraryService::run_index(RescanRequest req) {
  auto cfg = config();
  auto model_now = model();
  const std::string model_version = model_now ? model_now->version : "";
  std::vector<LibraryRoot> roots;
  std::vector<std::string> configured;
  for (const auto& r : cfg.library_roots) configured.push_back(r.path);
  unreadable_.keep_roots(configured);
  for (const auto& r : cfg.library_roots) {
    if (!r.enabled) continue;
    if (!req.roots.empty() && std::find(req.roots.begin(), req.roots.end(), r.path) == req.roots.end()) continue;
    roots.push_back(r);
  }
  set_progress([](IndexProgress& p) { p = IndexProgress{"scan", "Scanning", "", 0, 0, 0, 0, 0, 0, 0}; });
  log_line(req.force ? "Full re-index started" : "Indexing started");

  std::vector<Pending> pending;
  std::vector<int64_t> vanished;
  int64_t skipped = 0, refused = 0;
  for (const auto& root : roots) {
    if (stop_) break;
    const FolderSight seen = look_at_folder(root.path);
    // A library configured by an older version has no device noted: its files'
    // device stands in, and is noted once the folder is found unmounted. When the
    // index cannot tell it, nothing is decided: the bare mount point of a share
    // that is away would be taken for the library and its device noted for good.
    std::optional<uint64_t> indexed_on = root.folder_device;
    if (!indexed_on) {
      auto device = device_of_indexed_files(root.path);
      if (!device) {
        log_line("ERROR reading the index: " + device.error() + "; " + root.path + " is left as it is");
        continue;
      }
      indexed_on = *device;
    }
    const FolderPresence presence = folder_presence(seen, indexed_on);
    if (presence == FolderPresence::Unmounted && !root.folder_device) note_folder_device(root, *indexed_on);
    if (auto why = offline_reason(presence)) {
      log_line("  SKIP " + root.path + ": " + *why + "; its index is kept");
      continue;
    }
    // A root from an older configuration is held to today's rules too.
    if (auto fit = check_library_root(root.path); !fit) {
      log_line("  SKIP " + root.path + ": " + fit.error());
      continue;
    }
    const auto real_root = resolved_path(root.path);
    if (!real_root) continue;
    note_folder_device(root, seen.device);
    log_line("Scanning " + root.path);
    auto known = store_->fingerprints_under(root.path);
    if (!known) {
      log_line("ERROR reading the index: " + known.error());
      continue;
    }
    const size_t first_pending = pending.size();
    std::unordered_set<std::string> retried;
    std::vector<UnreadPlace> unlooked;  // files listed that could not be looked at
    DeviceMoves moves;
    std::vector<std::pair<int64_t, std::string>> remounted;  // unchanged files found on another mount than noted
    AwayMounts away;
    auto take_file = [&](const std::string& path, const std::string& name, const std::string& mount) {
      if (!has_audio_extension(name)) return;
      struct stat st;
      const std::string rel = path.substr(root.path.size() + 1);
      auto refuse = [&](const std::string& why) {
        ++refused;
        log_line("  SKIP " + rel + ": " + why);
        unreadable_.note(root.path, path, why);
        retried.insert(path);
      };
      // Vanished since it was listed (whether it is gone is decided once the walk is over),
      // or out of this user's reach: kept either way.
      if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) unlooked.push_back({path, walk_error_reason(errno)});
        return;
      }
      // A link may lead anywhere: only what resolves inside the library is its file.
      auto real = resolved_path(path);
      if (!real) return;
      if (!lies_inside(*real, *real_root)) {
        log_line("  SKIP " + rel + ": links to a place outside its library");
        return;
      }
      auto k = known->find(path);
      if (k != known->end() && match_mounts(k->second.mount, mount) == MountMatch::Other) {
        // Another disk's (or mount's) file at the path of one indexed from a disk that is not here: the
        // entry, its star and collections stay that file's, out of reach, and this one waits for it.
        refuse(kPathHeldElsewhere);
        away.try_emplace(k->second.mount, path.substr(0, path.rfind('/')));
        return;
      }
      if (k != known->end()) {
        // The same file system mounted again under another number: its missing files are gone, not offline.
        if (uint64_t(k->second.device) != uint64_t(st.st_dev)) moves.insert({uint64_t(k->second.device), uint64_t(st.st_dev)});
        bool same = k->second.size == int64_t(st.st_size) && k->second.mtime_ns == mtime_ns_of(st);
        bool analysed = model_version.empty() || k->second.analyzed_with == model_version;
        if ((same && analysed && !req.force) || req.only_unindexed) {
          if (k->second.mount != mount) remounted.emplace_back(k->second.id, mount);
          known->erase(k);
          // Unchanged by its size and time, yet perhaps no longer readable (its mode changed).
          if (::access(path.c_str(), R_OK) != 0) refuse(std::string("cannot open: ") + std::strerror(errno));
          else ++skipped;
          return;
        }
        known->erase(k);
      }
      if (auto why = guard_.refusal(path, int64_t(st.st_size), mtime_ns_of(st))) {
        refuse(*why);
        return;
      }
      pending.push_back({root.path, rel, path, *real, st, mount});
    };
    std::unique_ptr<FolderReader> walk_reader = system_folder_reader();
    if (walk_hold_) walk_reader = hold_walk_at(std::move(walk_reader), *walk_hold_, data_dir_);
    FolderReader& reader = *walk_reader;
    // A folder's listing tells indexed files gone only where there are some beneath it.
    auto holds_indexed = [&](const std::string& folder) {
      auto next = known->lower_bound(folder + "/");
      return next != known->end() && next->first.starts_with(folder + "/");
    };
    WalkOutcome walk = walk_library(root.path, reader, take_file, [this] { return stop_.load(); }, holds_indexed);
    walk.unread.insert(walk.unread.end(), unlooked.begin(), unlooked.end());
    if (auto noted = store_->note_mounts(remounted); !noted)
      log_line("  NOTE " + root.path + ": the mounts its files were found on could not be noted: " + noted.error());
    for (const auto& place : walk.unread)
      log_line("  SKIP " + (place.path == root.path ? root.path : place.path.substr(root.path.size() + 1)) +
               ": could not be read (" + place.reason + "); its indexed files are kept");
    if (walk.stopped) break;
    // A file system that went away during the walk takes nothing from the index.
    if (auto why = offline_reason(folder_presence(look_at_folder(root.path), seen.device))) {
      log_line("  SKIP " + root.path + ": went offline during its scan (" + *why + "); its index is kept");
      continue;
    }
    // Only what the walk saw to be gone leaves the index.
    ListingCheck listing(walk, reader);
    AbsentFileLook look(root.path, *real_root, walk, listing, moves);
    AbsentFiles absent = sort_absent_files(root.path, *known, walk, passed_places(walk), look);
    away.merge(absent.away);
    note_away_mounts(root.path, std::move(away));
    vanished.insert(vanished.end(), absent.gone.begin(), absent.gone.end());
    for (const auto& line : absent.log) log_line(line);
    for (const auto& [path, why] : absent.unreadable) {
      ++refused;
      unreadable_.note(root.path, path, why);
      retried.insert(path);
    }
    if (walk.unread.empty()) {
      for (size_t i = first_pending; i < pending.size(); ++i) retried.insert(pending[i].path);
      unreadable_.settle_scan(root.path, retried);
    }
  }
  if (!stop_ && !vanished.empty()) {
    set_progress([&](IndexProgress& p) { p.stage = "prune"; p.stage_label = "Removing deleted files"; });
    if (auto r = store_->delete_files(vanished); !r) {
      // They stay indexed until a scan can take them out; the log says so rather than nothing.
      log_line("ERROR removing " + std::to_string(vanished.size()) + " deleted files from the index: " + r.error());
    } else {
      log_line("Removed " + std::to_string(*r) + " deleted files from the index");
      std::unique_lock lock(sound_mu_);
      for (auto id : vanished) sound_.matrix.erase(id);
    }
  }

  // Files in hand when the service last died are read first, one at a time,
  // so that a death among them names its file.
  size_t alone_count = 0;
  {
    std::vector<Pending> alone, rest;
    for (auto& p : pending) (guard_.take_suspect(p.path) ? alone : rest).push_back(std::move(p));
    alone_count = alone.size();
    pending = std::move(alone);
    pending.insert(pending.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  }
  const int64_t total = int64_t(pending.size());
  set_progress([&](IndexProgress& p) {
    p.stage = "analyze";
    p.stage_label = "Analyzing";
    p.total = total;
    p.files_skipped = skipped;
  });
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  unsigned threads = std::max(1u, unsigned(std::lround(hw * std::clamp(cfg.resource_usage, 0.05, 1.0))));
  auto started = Clock::now();
  int64_t indexed = 0, failed = refused;
  // A file's reading as it ended: its record, or why it was not read.
  struct Read {
    size_t index;  // in `pending`
    std::optional<FileRecord> record;
    std::string error;
  };
  int64_t handled = 0;  // files whose reading ended and was written
  auto write_batch = [&](std::vector<Read> reads) {
    if (reads.empty()) return;
    handled += int64_t(reads.size());
    std::vector<FileRecord> batch;
    std::vector<const Pending*> written;  // the scan's entry of each record in `batch`
    auto skip = [&](const Pending& pf, const std::string& why) {
      ++failed;
      log_line("  SKIP " + pf.rel + ": " + why);
      unreadable_.note(pf.root, pf.path, why);
    };
    for (auto& r : reads) {
      const auto& pf = pending[r.index];
      if (r.record) {
        batch.push_back(std::move(*r.record));
        written.push_back(&pf);
      } else {
        skip(pf, r.error);
      }
    }
    // A file whose entry the index cannot take is told as one that could not be read, with why.
    auto not_written = [&](const std::string& error) {
      const auto full = unwritable_reason(error, data_dir_);
      return "its index entry cannot be written: " + (full ? *full + " (" + error + ")" : error);
    };
    auto ids = store_->upsert_files(batch);
    if (!ids) {
      log_line("ERROR writing the index: " + ids.error());
      for (const Pending* pf : written) skip(*pf, not_written(ids.error()));
      return;
    }
    {
      std::unique_lock lock(sound_mu_);
      for (size_t i = 0; i < batch.size() && i < ids->size(); ++i) {
        const auto& id = (*ids)[i];
        if (!id) continue;
        ++indexed;
        if (!batch[i].descriptor.empty()) sound_.matrix.upsert(*id, batch[i].descriptor, float(batch[i].loudness_db));
      }
    }
    // A row the index would not take keeps that file out, never its batch.
    for (size_t i = 0; i < written.size() && i < ids->size(); ++i) {
      if ((*ids)[i]) unreadable_.note(written[i]->root, written[i]->path, "");
      else skip(*written[i], not_written((*ids)[i].error()));
    }
    double secs = std::chrono::duration<double>(Clock::now() - started).count();
    set_progress([&](IndexProgress& p) {
      p.current = handled;
      p.files_indexed = indexed;
      p.files_failed = failed;
      p.stage_filename = pending[reads.back().index].rel;
      p.rate = secs > 0 ? double(handled) / secs : 0;
      p.eta_seconds = p.rate > 0 ? double(total - handled) / p.rate : 0;
    });
  };
  std::future<void> writing;
  for (size_t start = 0, end = 0; start < pending.size() && !stop_; start = end) {
    const bool alone = start < alone_count;
    end = std::min(alone ? alone_count : pending.size(), start + kBatch);
    const unsigned readers = alone ? 1 : threads;
    std::atomic<size_t> next{start};
    std::mutex ended_mu;
    std::condition_variable ended_cv;
    std::vector<Read> ended;  // not yet written
    unsigned readers_left = readers;
    guard_.clear();  // nothing is in hand between batches
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < end;) {
        if (i + 1 == end) {
          std::lock_guard lock(ended_mu);  // every file is taken: the writer may begin
          ended_cv.notify_one();
        }
        if (stop_) break;
        const auto& pf = pending[i];
        if (hold_on_file_ && fs::path(pf.path).filename() == *hold_on_file_) {
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        guard_.begin(pf.path, alone);
        if (crash_on_file_ && fs::path(pf.path).filename() == *crash_on_file_) simulate_crash(pf.path);
        auto record = read_for_index(pf, model_now.get());
        guard_.end(pf.path);
        Read r{i, std::nullopt, record ? "" : record.error()};
        if (record) r.record = std::move(*record);
        std::lock_guard lock(ended_mu);
        ended.push_back(std::move(r));
        ended_cv.notify_one();
      }
      std::lock_guard lock(ended_mu);
      --readers_left;
      ended_cv.notify_one();
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < readers; ++t) pool.emplace_back(work);
    // Once every file of the batch is taken, what has been read is written at
    // once and the rest as it ends: a file slow to read keeps no other out.
    for (std::unique_lock lock(ended_mu);;) {
      ended_cv.wait(lock, [&] { return readers_left == 0 || (!ended.empty() && next.load() >= end); });
      if (readers_left == 0) break;
      auto part = std::exchange(ended, {});
      lock.unlock();
      if (writing.valid()) writing.get();
      write_batch(std::move(part));
      lock.lock();
    }
    for (auto& t : pool) t.join();
    // The rest is written while the next batch is read.
    if (writing.valid()) writing.get();
    writing = std::async(std::launch::async, [&, rest = std::move(ended)]() mutable { write_batch(std::move(rest)); });
    if (unsigned pause = batch_pause_ms_.load(); pause > 0 && end < pending.size()) {
      writing.get();
      auto until = Clock::now() + std::chrono::milliseconds(pause);
      while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (writing.valid()) writing.get();
  if (stop_) {
    log_line("Indexing stopped: " + std::to_string(indexed) + " indexed; the rest resumes at the next scan");
  } else {
    log_line("Ingestion complete: " + std::to_string(indexed) + " indexed, " + std::to_string(skipped) +
             " unchanged, " + std::to_string(failed) + " failed");
  }
  relearn_name_words();
  // The analysis threads' freed buffers would otherwise stay with the process.
  ::malloc_trim(0);
  store_->set_state("last_index_end", stop_ ? "stopped" : "done");
}

}  // namespace sidecar
