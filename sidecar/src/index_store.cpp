/*
 * Keeps the index of analysed audio files in one SQLite database, with keywords, cached peaks and
 * small state values beside the file rows. Opening inspects the file, refuses one from a newer
 * version, sets a damaged or foreign one aside, migrates what remains and puts back what could be
 * salvaged. A file's id ties its rows in files, keywords and peaks together, so upserts and
 * deletions change these tables in one transaction. New ids come from a counter in the state table
 * that moves on together with the rows using it.
 */
#include "index_store.h"

#include "descriptor.h"
#include "file_ids.h"
#include "index_salvage.h"
#include "index_schema.h"
#include "rebuild_notice.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <set>

namespace sidecar {

// Order matters: read_file_row() picks these 19 columns by position, and file_by_path() expects
// its extra column at index 19. descriptor and loudness_db are left out, so a record read this way
// does not carry the stored ones, and passing it to upsert_files() would overwrite them.
const char* const kFileColumns =
    "f.id, f.library_root, f.relative_path, f.file_path, f.size, f.mtime_ns, f.device, f.inode, f.sample_rate, "
    "f.channels, f.bits, f.channel_mask, f.duration, f.format, f.layout_refused, f.description, f.info, "
    "f.analyzed_with, f.mount";

FileRecord read_file_row(const SqlRow& r, int c) {
  FileRecord f;
  f.id = r.i64(c + 0);
  f.library_root = r.text(c + 1);
  f.relative_path = r.text(c + 2);
  f.file_path = r.text(c + 3);
  f.size = r.i64(c + 4);
  f.mtime_ns = r.i64(c + 5);
  f.device = r.i64(c + 6);
  f.inode = r.i64(c + 7);
  f.sample_rate = r.i64(c + 8);
  f.channels = r.i64(c + 9);
  f.bits = r.i64(c + 10);
  f.channel_mask = r.i64(c + 11);
  f.duration = r.f64(c + 12);
  f.format = r.text(c + 13);
  f.layout_refused = r.i64(c + 14) != 0;
  f.description = r.text(c + 15);
  f.info = r.text(c + 16);
  f.analyzed_with = r.text(c + 17);
  f.mount = r.text(c + 18);
  return f;
}

nlohmann::json file_row_json(const FileRecord& f) {
  return {{"id", f.id},
          {"file_path", f.file_path},
          {"relative_path", f.relative_path},
          {"library_root", f.library_root},
          {"duration_seconds", f.duration},
          {"sample_rate", f.sample_rate},
          {"channels", f.channels},
          {"semantic_score", 0.0},
          {"matched_fields", nlohmann::json::array()}};
}

// A count that could not be read becomes null, which a reader can tell from a real 0.
nlohmann::json count_json(const std::expected<int64_t, std::string>& n) {
  return n ? nlohmann::json(*n) : nlohmann::json(nullptr);
}

namespace {

// Splits names like "Kick_Hard-01.wav" or "doorSlam" into searchable words.
std::string words_of(const std::string& s) {
  // Separators become spaces, and a space goes in where a capital follows a small letter:
  // "Kick_Hard-01" gives "Kick Hard 01", "doorSlam" gives "door Slam", and "MP3Loop" stays whole
  // because its L follows a digit.
  std::string out;
  char prev = ' ';
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters; they are kept, or an accented name
    // would be torn apart.
    bool alnum = std::isalnum(u) || u >= 0x80;
    if (!alnum) c = ' ';
    else if (std::isupper(u) && std::islower(static_cast<unsigned char>(prev))) out.push_back(' ');
    out.push_back(c);
    prev = c;
  }
  return out;
}

}  // namespace

// With library_root "/lib/Drums" and relative_path "a/b/Kick_Hard-01.wav", file_name is "Kick Hard
// 01", without the extension, and folder is "a b Drums". The root's own name is added so that
// files at its top level have a folder word too. description and info go in as they are.
KeywordFields keyword_fields(const FileRecord& f) {
  std::filesystem::path rel(f.relative_path);
  KeywordFields k;
  k.file_name = words_of(rel.stem().string());
  k.folder = words_of(rel.parent_path().string() + " " + std::filesystem::path(f.library_root).filename().string());
  k.description = f.description;
  k.info = f.info;
  return k;
}

namespace {

// A name beside the index for a file set aside: ".unreadable", then ".unreadable.2", ...
std::expected<std::string, std::string> free_aside_name(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string aside = path + ".unreadable";
  // The log's name must be free as well: SQLite would take a stray "-wal" beside the kept file for
  // that file's own log. The last name tried ends in ".1000".
  for (int n = 2; fs::exists(aside, ec) || fs::exists(aside + "-wal", ec); ++n) {
    if (n > 1000) return std::unexpected("no free name beside " + path);
    aside = path + ".unreadable." + std::to_string(n);
  }
  return aside;
}

// Renames the index and its WAL companions out of the way; answers the new name.
std::expected<std::string, std::string> set_aside(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto aside = free_aside_name(path);
  if (!aside) return aside;
  // The database itself goes first, and if that fails nothing has moved. Its log follows because
  // it can hold committed pages the database file does not have yet, and a log left behind would
  // lie beside the new index.
  fs::rename(path, *aside, ec);
  if (ec) return std::unexpected(ec.message());
  for (const char* companion : {"-wal", "-shm"})
    if (fs::exists(path + companion, ec)) fs::rename(path + companion, *aside + companion, ec);
  return aside;
}

// Copies the index and its log beside it; answers the copy's name.
std::expected<std::string, std::string> copy_aside(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto aside = free_aside_name(path);
  if (!aside) return aside;
  fs::copy_file(path, *aside, ec);
  if (ec) return std::unexpected(ec.message());
  // The log may hold commits not yet in the main file, so the copy needs it. "-shm" is not copied:
  // SQLite builds it again from the log.
  if (fs::exists(path + "-wal", ec)) fs::copy_file(path + "-wal", *aside + "-wal", ec);
  if (ec) return std::unexpected(ec.message());
  return aside;
}

// On one line, without the "sql error: " every answer of Db starts with (an integrity
// check answers a line per problem).
std::string plain(const std::string& error) {
  const std::string prefix = "sql error: ";
  std::string out = error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
  for (size_t at; (at = out.find('\n')) != std::string::npos;) out.replace(at, 1, "; ");
  return out;
}

std::expected<std::optional<std::string>, std::string> read_state(Db& db, const std::string& key) {
  std::optional<std::string> v;
  auto r = db.query("SELECT value FROM state WHERE key = ?", {key}, [&](const SqlRow& row) { v = row.text(0); });
  if (!r) return std::unexpected(r.error());
  return v;
}

std::expected<void, std::string> write_state(Db& db, const std::string& key, const std::string& value) {
  auto r = db.run("INSERT INTO state(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  {key, value});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The first file and collection ids a new index gives, written into it: above every id of the
// index it replaces that could be read, and above every id the clock says an earlier index can
// have given.
std::expected<void, std::string> start_ids(Db& db, int64_t highest_file_read, int64_t highest_collection_read) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  for (const auto& [key, highest] : {std::pair{kNextFileIdKey, highest_file_read},
                                     std::pair{kNextCollectionIdKey, highest_collection_read}})
    if (auto r = write_state(db, key, std::to_string(first_id(now.count(), highest))); !r) return r;
  return {};
}

// What inspect() learned. With `damage` set, db is null and plan is still the default one, which
// reads as an empty database to migrate, so damage has to be looked at before the plan. db is null
// too for a file that is not SQLite.
struct Inspected {
  std::unique_ptr<Db> db;
  IndexLayout layout;
  IndexPlan plan;
  std::string damage;  // not empty: the file is damaged, and this says how
};

// Bytes the file's header says it holds (page count times page size), when the
// header vouches for its page count; 0 when it does not say.
int64_t size_in_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[100] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return 0;
  auto be32 = [&](int at) {
    return (uint32_t(h[at]) << 24) | (uint32_t(h[at + 1]) << 16) | (uint32_t(h[at + 2]) << 8) | h[at + 3];
  };
  // The two bytes at 16 give the page size, with 1 standing for 65536, which does not fit in them:
  // 0x10 0x00 is 4096. With 10 pages in the count at 28, the answer is 40960.
  const uint32_t page = (uint32_t(h[16]) << 8 | h[17]) == 1 ? 65536 : (uint32_t(h[16]) << 8 | h[17]);
  // The count is kept up to date only while the "version valid for" number matches the change counter.
  if (be32(92) != be32(24)) return 0;
  return int64_t(be32(28)) * page;
}

// A file cut short: its header counts pages it no longer holds. Pages a write-ahead
// log still holds are not in the file yet, so a file with a log is not judged.
std::string cut_short(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto wal = fs::file_size(path + "-wal", ec);
  if (!ec && wal > 0) return "";
  const auto size = fs::file_size(path, ec);
  if (ec) return "";
  const int64_t said = size_in_header(path);
  // An unknown size comes as 0 and so is no sign of damage. A header that counts 40960 bytes over
  // a file of 36864 is one; a file longer than its header says is let through.
  if (said <= int64_t(size)) return "";
  return "the file holds " + std::to_string(size) + " of the " + std::to_string(said) + " bytes its header counts";
}

// Ends in one of three ways: damage or a foreign file, which open() sets aside; a plan with an
// open connection; or an error, where the file stays as it is. The raw header and length are
// checked before SQLite opens the file.
std::expected<Inspected, std::string> inspect(const std::string& path) {
  if (!looks_like_sqlite(path))
    return Inspected{nullptr, {}, {IndexOpening::Foreign, 0, "not an SQLite database"}, ""};
  if (auto cut = cut_short(path); !cut.empty()) return Inspected{nullptr, {}, {}, cut};
  auto db = Db::open_unconfigured(path);
  if (!db) return std::unexpected(db.error());
  auto layout = read_index_layout(**db);
  if (!layout) {
    if (is_damage_error(layout.error())) return Inspected{nullptr, {}, {}, layout.error()};
    return std::unexpected("the index at " + path + " cannot be read (" + layout.error() + "); it is left as it is");
  }
  auto plan = plan_index_opening(*layout);
  return Inspected{std::move(*db), *layout, plan, ""};
}

}  // namespace

// Works in a fixed order: inspect, refuse or set aside, configure, migrate, choose the first ids,
// put back the salvaged rows. Nothing is renamed or migrated before the inspection has settled
// what the file is. After an error there is no store, but a file already set aside stays under its
// new name.
std::expected<std::unique_ptr<IndexStore>, std::string> IndexStore::open(const std::string& path,
                                                                        std::vector<IndexNote>* notes) {
  auto note = [&](std::string line, bool for_user = true, bool set_aside = false, std::string message = "") {
    if (notes) notes->push_back({std::move(line), for_user, set_aside, std::move(message)});
  };
  std::string set_aside_note, kept_as;
  RebuildCause cause = RebuildCause::DamagedAtStart;
  auto found = inspect(path);
  if (!found) return std::unexpected(found.error());
  // Damage is tested first because the plan of a damaged file is only the default.
  if (found->damage.empty() && found->plan.opening == IndexOpening::Newer)
    return std::unexpected("the index at " + path + " was written by a newer version (" + found->plan.reason +
                           "). It holds the favourites and collections, so it is left untouched: update the "
                           "application, or move the file away to start a new index");
  std::optional<SalvagedUserData> salvaged;
  if (!found->damage.empty() || found->plan.opening == IndexOpening::Foreign) {
    const bool damaged = !found->damage.empty();
    const std::string why = damaged ? "damaged (" + plain(found->damage) + ")"
                                    : "not one this version can read (" + found->plan.reason + ")";
    // Closes the connection before the file beneath it is renamed.
    found->db.reset();
    auto aside = set_aside(path);
    if (!aside)
      return std::unexpected("the index at " + path + " is " + why + ", and cannot be set aside: " + aside.error());
    kept_as = *aside;
    if (!damaged) cause = RebuildCause::ForeignAtStart;
    // What the user starred and filed lives only here: what can be read of it is carried over.
    if (damaged) salvaged = salvage_user_data(*aside);
    // The path is free now, so this should find a database with no tables and version 0, planned
    // as Migrate from 0. Any other answer means something else is in the way, and building on it
    // is refused.
    found = inspect(path);
    if (!found) return std::unexpected(found.error());
    if (!found->damage.empty() || found->plan.opening != IndexOpening::Migrate || found->plan.from != 0)
      return std::unexpected("the index at " + path + " cannot be begun anew");
    std::string told = "Index set aside: " + path + " is " + why + "; kept as " + *aside + ". A new index is built; ";
    if (salvaged) {
      // Told once the new index holds what was carried over (below).
      set_aside_note = std::move(told);
    } else {
      note(told + "favourites and collections start empty", true, true, rebuild_message(cause, kept_as, ""));
    }
  }
  Db& db = *found->db;
  if (auto r = db.configure(); !r) return std::unexpected("cannot open the index at " + path + ": " + r.error());
  const int64_t from = found->plan.from;
  if (auto r = migrate_index(db, from); !r)
    return std::unexpected("the index at " + path + " could not be brought up to date: " + r.error());
  // Holds for a file that was absent or empty as well as for one just set aside. With nothing
  // salvaged, both highest ids are 0 and first_id() has only the clock to go by.
  if (from == 0) {
    if (auto r = start_ids(db, salvaged ? salvaged->highest_file_id : 0, salvaged ? salvaged->highest_collection_id : 0);
        !r)
      return std::unexpected("the index at " + path + " could not be made: " + r.error());
  }
  if (salvaged) {
    auto carried = restore_user_data(db, *salvaged);
    if (!carried)
      return std::unexpected("the index at " + path + " could not take what was read of the damaged one: " +
                             carried.error());
    note(set_aside_note + carried_over_text(*carried), true, true,
         rebuild_message(cause, kept_as, carried_over_text(*carried)));
  }
  // `from` is the plan's answer, and layout.user_version is the number read before the migration.
  // A version 0 file with the columns of version 3 gives 3, needs no step and is reported as
  // recorded; one that lacks only mount gives 2 and is reported as upgraded.
  if (from == 0)
    note("Index created: schema version " + std::to_string(kIndexSchemaVersion), false);
  else if (from < kIndexSchemaVersion)
    note("Index upgraded: schema version " + std::to_string(from) + " to " + std::to_string(kIndexSchemaVersion) +
         ", everything in it kept");
  else if (found->layout.user_version == 0)
    note("Index schema version " + std::to_string(from) + " recorded");
  return std::unique_ptr<IndexStore>(new IndexStore(path, std::move(found->db)));
}

// Replaces the content of the index in use while the store keeps its connection and path: read
// what can be saved, copy the damaged file aside, build a complete new index in a side file, then
// put that over the old one. A failure before the last step leaves the index in use as it was.
std::expected<IndexNote, std::string> IndexStore::rebuild_damaged(const std::string& damage) {
  namespace fs = std::filesystem;
  // Every other write waits from before the old index is read until the new one is in place, and
  // then lands in the new one: a write made to the old index meanwhile would be lost with it.
  Db::WriterHold writes_wait(*db_);
  const SalvagedUserData salvaged = salvage_user_data(path_);
  auto aside = copy_aside(path_);
  if (!aside) return std::unexpected("the damaged index cannot be kept aside: " + aside.error());
  // Built beside it, then copied over it page for page.
  const std::string fresh_path = path_ + ".rebuild";
  std::error_code ec;
  // An attempt that ended early may have left its side file, and the new index has to start from
  // nothing.
  for (const char* s : {"", "-journal"}) fs::remove(fresh_path + s, ec);
  CarriedOver carried;
  {
    // The enclosing block closes this connection before the side file is used for the replacement
    // and removed.
    auto fresh = Db::open_unconfigured(fresh_path);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto r = migrate_index(**fresh, 0); !r) return std::unexpected("a new index cannot be made: " + r.error());
    auto put = restore_user_data(**fresh, salvaged);
    if (!put) return std::unexpected("a new index cannot take what was read: " + put.error());
    carried = *put;
    if (auto r = start_ids(**fresh, salvaged.highest_file_id, salvaged.highest_collection_id); !r)
      return std::unexpected("a new index cannot be made: " + r.error());
  }
  if (before_replace_) before_replace_();
  auto replaced = db_->replace_content_from(fresh_path);
  // Removed before the outcome is looked at, so the side file goes after a failed replacement too.
  for (const char* s : {"", "-journal"}) fs::remove(fresh_path + s, ec);
  if (!replaced) return std::unexpected("the damaged index cannot be replaced: " + replaced.error());
  return IndexNote{"Index rebuilt: " + path_ + " is damaged (" + plain(damage) + "); the damaged file is kept as " +
                       *aside + ". The libraries are indexed anew; " + carried_over_text(carried),
                   true, true, rebuild_message(RebuildCause::DamagedInUse, *aside, carried_over_text(carried))};
}

std::expected<std::map<std::string, Fingerprint>, std::string> IndexStore::fingerprints_under(const std::string& root) {
  // Keyed by file_path, which is unique in files, so no row hides another. The root has to be
  // spelt as it was stored; an unknown one gives an empty map.
  std::map<std::string, Fingerprint> out;
  auto r = db_->query(
      "SELECT file_path, id, size, mtime_ns, analyzed_with, device, mount FROM files WHERE library_root = ?", {root},
      [&](const SqlRow& row) {
        out[row.text(0)] = Fingerprint{row.i64(1), row.i64(2), row.i64(3), row.text(4), row.i64(5), row.text(6)};
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Answers one outcome per input file, in input order: the id of its row, or why it could not be
// written. The batch is tried as one piece, and only if that fails again with a savepoint per
// file. A new path given twice is inserted and then updated, because the second lookup sees the
// first row.
std::expected<std::vector<IndexStore::RowOutcome>, std::string> IndexStore::upsert_files(const std::vector<FileRecord>& files) {
  std::vector<RowOutcome> outcomes;
  int64_t next = 0;  // read at the start of each transaction, kept at its end
  // One file's row in place of what its path held: its id, or why the row cannot be written.
  auto write_one = [&](const FileRecord& f) -> std::expected<int64_t, std::string> {
    // COALESCE turns a missing row into 0, which below stands for a new file; a known path keeps
    // its id.
    auto existing = db_->scalar("SELECT COALESCE((SELECT id FROM files WHERE file_path = ?), 0)", {f.file_path});
    if (!existing) return std::unexpected(existing.error());
    // The order is that of the column lists in both statements below, with the id last, where it
    // fills the WHERE of the UPDATE and the final column of the INSERT.
    std::vector<SqlValue> p = {f.library_root, f.relative_path, f.file_path, f.size, f.mtime_ns, f.device, f.inode,
                               f.sample_rate, f.channels, f.bits, f.channel_mask, f.duration, f.format,
                               int64_t(f.layout_refused), f.description, f.info};
    // An empty descriptor is stored as NULL, which all_descriptors() passes over.
    SqlValue descriptor = nullptr;
    if (!f.descriptor.empty()) descriptor = SqlBlob{encode_vector(f.descriptor)};
    p.push_back(std::move(descriptor));
    p.push_back(f.analyzed_with);
    p.push_back(f.loudness_db);
    p.push_back(f.mount);
    int64_t id = *existing;
    if (id) {
      p.push_back(id);
      auto r = db_->run(
          "UPDATE files SET library_root=?, relative_path=?, file_path=?, size=?, mtime_ns=?, device=?, inode=?, "
          "sample_rate=?, channels=?, bits=?, channel_mask=?, duration=?, format=?, layout_refused=?, description=?, "
          "info=?, descriptor=?, analyzed_with=?, loudness_db=?, mount=? WHERE id=?",
          p);
      if (!r) return std::unexpected(r.error());
      // The old words and peaks belong to the former content. The keyword row is written again
      // below under the same rowid; the peaks come back with the next store_peaks().
      if (auto d = db_->run("DELETE FROM keywords WHERE rowid = ?", {id}); !d) return std::unexpected(d.error());
      db_->run("DELETE FROM peaks WHERE file_id = ?", {id});
    } else {
      // A new file takes an id no file had before, in this index or an earlier one.
      id = next++;
      p.push_back(id);
      auto r = db_->run(
          "INSERT INTO files(library_root, relative_path, file_path, size, mtime_ns, device, inode, sample_rate, "
          "channels, bits, channel_mask, duration, format, layout_refused, description, info, descriptor, "
          "analyzed_with, loudness_db, mount, id) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          p);
      if (!r) return std::unexpected(r.error());
    }
    auto k = keyword_fields(f);
    auto r = db_->run("INSERT INTO keywords(rowid, file_name, folder, description, info) VALUES(?,?,?,?,?)",
                      {id, k.file_name, k.folder, k.description, k.info});
    if (!r) return std::unexpected(r.error());
    return id;
  };
  // The batch in one transaction. `isolated`: each file under its own savepoint, so that a row
  // that cannot be written is undone alone and the rest is committed. Savepoints cost about as
  // much as the rows, so they are taken only once the batch as a whole has failed.
  auto write_batch = [&](bool isolated) {
    outcomes.clear();
    return db_->transaction([&]() -> std::expected<void, std::string> {
      // Read inside the transaction, so the counter and the rows that use it stand or fall
      // together. From 7, three new files get 7, 8 and 9, and 10 is kept for the next batch.
      auto first = read_next_id(*db_, kNextFileIdKey, "files");
      if (!first) return std::unexpected(first.error());
      next = *first;
      auto kept = [&]() -> std::expected<void, std::string> {
        if (next == *first) return {};
        return keep_next_id(*db_, kNextFileIdKey, next);
      };
      for (const auto& f : files) {
        if (!isolated) {
          auto id = write_one(f);
          if (!id) return std::unexpected(id.error());
          outcomes.push_back(*id);
          continue;
        }
        if (auto b = db_->run("SAVEPOINT one_file"); !b) return std::unexpected(b.error());
        auto id = write_one(f);
        // A failure that ended the whole transaction (a full disk) leaves no savepoint to
        // return to: then the batch fails as one.
        if (!id) {
          if (auto back = db_->run("ROLLBACK TO one_file"); !back) return std::unexpected(id.error());
        }
        // ROLLBACK TO undoes the file's changes but keeps the savepoint open, so it is released
        // after a failure as well as after a success. An id the failed file took is not given out
        // again within the batch.
        if (auto r = db_->run("RELEASE one_file"); !r) return std::unexpected(r.error());
        outcomes.push_back(std::move(id));
      }
      return kept();
    });
  };
  auto done = write_batch(false);
  // The failed transaction left nothing behind, so the same files are written again from the
  // start, now one by one.
  if (!done) done = write_batch(true);
  if (!done) return std::unexpected(done.error());
  return outcomes;
}

std::expected<int64_t, std::string> IndexStore::delete_files(const std::vector<int64_t>& ids) {
  // Counts rows of files only: an id that is unknown or given twice adds 0. Keyword and peak rows
  // need their own deletes, since no foreign key ties them to files.
  int64_t removed = 0;
  auto r = db_->transaction([&]() -> std::expected<void, std::string> {
    for (auto id : ids) {
      auto n = db_->run("DELETE FROM files WHERE id = ?", {id});
      if (!n) return std::unexpected(n.error());
      removed += *n;
      if (auto k = db_->run("DELETE FROM keywords WHERE rowid = ?", {id}); !k) return std::unexpected(k.error());
      db_->run("DELETE FROM peaks WHERE file_id = ?", {id});
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return removed;
}

std::expected<int64_t, std::string> IndexStore::delete_root(const std::string& root) { return delete_roots({root}); }

std::expected<int64_t, std::string> IndexStore::delete_roots(const std::vector<std::string>& roots) {
  int64_t removed = 0;
  auto r = db_->transaction([&]() -> std::expected<void, std::string> {
    for (const auto& root : roots) {
      const std::vector<SqlValue> p = {root};
      // These go first: they find their rows through files, and once those are deleted the
      // subqueries would match nothing.
      for (const char* sql : {"DELETE FROM keywords WHERE rowid IN (SELECT id FROM files WHERE library_root = ?)",
                              "DELETE FROM peaks WHERE file_id IN (SELECT id FROM files WHERE library_root = ?)"})
        if (auto x = db_->run(sql, p); !x) return std::unexpected(x.error());
      auto n = db_->run("DELETE FROM files WHERE library_root = ?", p);
      if (!n) return std::unexpected(n.error());
      removed += *n;
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return removed;
}

std::expected<std::vector<std::string>, std::string> IndexStore::indexed_roots() {
  std::vector<std::string> out;
  auto r = db_->query("SELECT DISTINCT library_root FROM files", {}, [&](const SqlRow& row) { out.push_back(row.text(0)); });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<void, std::string> IndexStore::update_fingerprint(int64_t id, int64_t size, int64_t mtime_ns,
                                                                 int64_t dev, int64_t ino) {
  // Changes these four values and nothing else: descriptor, analyzed_with, keywords and id stay.
  // An unknown id changes no row and is no error.
  auto r = db_->run("UPDATE files SET size=?, mtime_ns=?, device=?, inode=? WHERE id=?", {size, mtime_ns, dev, ino, id});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> IndexStore::note_mounts(const std::vector<std::pair<int64_t, std::string>>& mounts) {
  if (mounts.empty()) return {};
  return db_->transaction([&]() -> std::expected<void, std::string> {
    for (const auto& [id, mount] : mounts)
      if (auto r = db_->run("UPDATE files SET mount = ? WHERE id = ?", {mount, id}); !r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<std::optional<FileRecord>, std::string> IndexStore::file_by_id(int64_t id) {
  std::optional<FileRecord> out;
  auto r = db_->query(std::string("SELECT ") + kFileColumns + " FROM files f WHERE f.id = ?", {id},
                      [&](const SqlRow& row) { out = read_file_row(row); });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::optional<FileRecord>, std::string> IndexStore::file_by_path(const std::string& path) {
  std::optional<FileRecord> out;
  auto r = db_->query(std::string("SELECT ") + kFileColumns + ", f.descriptor FROM files f WHERE f.file_path = ?",
                      {path}, [&](const SqlRow& row) {
                        out = read_file_row(row);
                        auto b = row.blob(19);
                        out->descriptor = decode_vector(b.data(), b.size());
                      });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<FileRecord>, std::string> IndexStore::files_by_ids(const std::vector<int64_t>& ids) {
  std::vector<FileRecord> out;
  if (ids.empty()) return out;
  // Rows come back in whatever order SQLite picks, so they are gathered by id and laid out at the
  // end in the order of `ids`: unknown ids are skipped, and one given twice appears twice.
  std::map<int64_t, FileRecord> found;
  // Chunked so a long id list never exceeds SQLite's parameter limit.
  for (size_t start = 0; start < ids.size(); start += 500) {
    std::string sql = std::string("SELECT ") + kFileColumns + " FROM files f WHERE f.id IN (";
    const size_t end = std::min(ids.size(), start + 500);
    const std::vector<SqlValue> p(ids.begin() + start, ids.begin() + end);
    for (size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
    sql += ")";
    auto r = db_->query(sql, p, [&](const SqlRow& row) {
      auto f = read_file_row(row);
      found[f.id] = std::move(f);
    });
    if (!r) return std::unexpected(r.error());
  }
  for (auto id : ids)
    if (auto it = found.find(id); it != found.end()) out.push_back(it->second);
  return out;
}

std::expected<std::vector<StoredDescriptor>, std::string> IndexStore::all_descriptors(const std::string& model_version) {
  std::vector<StoredDescriptor> out;
  // Only descriptors made by exactly this model version are taken, since vectors from different
  // models cannot be compared.
  auto r = db_->query(
      "SELECT id, descriptor, loudness_db, relative_path FROM files WHERE descriptor IS NOT NULL AND analyzed_with = ?",
      {model_version}, [&](const SqlRow& row) {
        auto b = row.blob(1);
        out.push_back(StoredDescriptor{row.i64(0), decode_vector(b.data(), b.size()), float(row.f64(2)), row.text(3)});
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<int64_t, std::string> IndexStore::file_count() { return db_->scalar("SELECT count(*) FROM files"); }
std::expected<int64_t, std::string> IndexStore::file_count(const std::vector<std::string>& left_out) {
  // WHERE 1 is true for every row, so each root can add its own AND; an empty list counts all
  // files.
  std::string sql = "SELECT count(*) FROM files WHERE 1";
  std::vector<SqlValue> params;
  for (const auto& root : left_out) {
    sql += " AND library_root <> ?";
    params.push_back(root);
  }
  return db_->scalar(sql, params);
}
std::expected<int64_t, std::string> IndexStore::keyword_row_count() { return db_->scalar("SELECT count(*) FROM keywords"); }

std::expected<int64_t, std::string> IndexStore::rebuild_keyword_table() {
  std::vector<FileRecord> files;
  auto q = db_->query(std::string("SELECT ") + kFileColumns + " FROM files f", {},
                      [&](const SqlRow& row) { files.push_back(read_file_row(row)); });
  if (!q) return std::unexpected(q.error());
  auto r = db_->transaction([&]() -> std::expected<void, std::string> {
    // Clearing and refilling share one transaction, so a failure part way keeps the old table.
    if (auto d = db_->run("DELETE FROM keywords"); !d) return std::unexpected(d.error());
    for (const auto& f : files) {
      auto k = keyword_fields(f);
      auto x = db_->run("INSERT INTO keywords(rowid, file_name, folder, description, info) VALUES(?,?,?,?,?)",
                        {f.id, k.file_name, k.folder, k.description, k.info});
      if (!x) return std::unexpected(x.error());
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return int64_t(files.size());
}

std::expected<int64_t, std::string> IndexStore::keyword_drift_count() {
  // Counts both directions: two files without a keyword row and one keyword row without a file
  // give 3. Ids are compared, not the words, so 0 does not say that the text is current.
  auto a = db_->scalar("SELECT count(*) FROM files WHERE id NOT IN (SELECT rowid FROM keywords)");
  if (!a) return a;
  auto b = db_->scalar("SELECT count(*) FROM keywords WHERE rowid NOT IN (SELECT id FROM files)");
  if (!b) return b;
  return *a + *b;
}

std::expected<std::optional<std::string>, std::string> IndexStore::get_state(const std::string& key) {
  return read_state(*db_, key);
}

std::expected<void, std::string> IndexStore::set_state(const std::string& key, const std::string& value) {
  return write_state(*db_, key, value);
}

// Belongs in the transaction that uses the ids and ends with keep_next_id(), as in upsert_files();
// otherwise two writers could be given the same id. `table` is joined into the SQL, since a table
// name cannot be a bound parameter, so it has to be a name fixed in the code.
std::expected<int64_t, std::string> read_next_id(Db& db, const char* key, const char* table) {
  auto stored = read_state(db, key);
  if (!stored) return std::unexpected(stored.error());
  auto highest = db.scalar(std::string("SELECT COALESCE(MAX(id), 0) FROM ") + table);
  if (!highest) return std::unexpected(highest.error());
  std::optional<int64_t> stored_next;
  // Left empty when the key is missing, so next_id() can tell that from a stored number; text that
  // does not begin with a number reads as 0.
  if (*stored) stored_next = std::strtoll((*stored)->c_str(), nullptr, 10);
  return next_id(stored_next, *highest);
}

std::expected<void, std::string> keep_next_id(Db& db, const char* key, int64_t next) {
  return write_state(db, key, std::to_string(next));
}

// No row, a row of another version and a failed read all give nothing: the peaks are a cache, and
// the caller can make them again.
std::optional<std::string> IndexStore::cached_peaks(int64_t id, const std::string& version) {
  std::optional<std::string> out;
  db_->query("SELECT bytes FROM peaks WHERE file_id = ? AND version = ?", {id, version},
             [&](const SqlRow& row) { out = row.blob(0); });
  return out;
}

// file_id is the primary key, so new peaks replace those of another version. Test and insert are
// one statement, so the file cannot be deleted between them; that is why the id is bound twice.
void IndexStore::store_peaks(int64_t id, const std::string& version, const std::string& bytes) {
  // Only while the file is indexed: peaks made as its file left the index would outlive its id.
  db_->run("INSERT OR REPLACE INTO peaks(file_id, version, bytes) SELECT ?, ?, ? WHERE EXISTS (SELECT 1 FROM files "
           "WHERE id = ?)",
           {id, version, SqlBlob{bytes}, id});
}

std::expected<std::vector<int64_t>, std::string> collection_subtree(Db& db, int64_t id) {
  // Walks down from `id`, parents before children. Children are pushed highest id first and so
  // popped lowest first: with 2 and 5 under 1, and 3 under 2, the answer is 1, 2, 3, 5. An unknown
  // id gives an empty list.
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  std::vector<std::pair<int64_t, int>> stack = {{id, 0}};
  auto exists = db.scalar("SELECT count(*) FROM collections WHERE id = ?", {id});
  if (!exists) return std::unexpected(exists.error());
  if (*exists == 0) return out;
  while (!stack.empty()) {
    auto [cur, depth] = stack.back();
    stack.pop_back();
    if (!seen.insert(cur).second) continue;  // a cycle in stored data never loops
    out.push_back(cur);
    // A collection 64 levels down is still listed, but its children are not looked for.
    if (depth >= 64) continue;
    auto r = db.query("SELECT id FROM collections WHERE parent_id = ? ORDER BY id DESC", {cur},
                      [&](const SqlRow& row) { stack.emplace_back(row.i64(0), depth + 1); });
    if (!r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace sidecar
