/*
 * Runs SQL on one SQLite file through a single writing connection and a pool of read-only ones
 * opened on demand. Writes and transactions take the writer through WriterHold; query leases a
 * reader unless its thread already holds the writer or the pool is off, which it is until
 * configure() succeeds. Each Connection caches prepared statements, and step_all pairs every
 * prepare() with a release(). Errors travel as text, so damage and a failing disk are recognised
 * by finding SQLite's own phrases in it. The first damage met and the latest write failure are
 * remembered under damage_mu_.
 */
#include "sqlite_db.h"

#include "scope_match.h"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace sidecar {

int64_t SqlRow::i64(int c) const { return sqlite3_column_int64(s_, c); }
double SqlRow::f64(int c) const { return sqlite3_column_double(s_, c); }
bool SqlRow::is_null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
std::string SqlRow::text(int c) const {
  // The text is fetched before its length because fetching may convert the value. Using the length
  // keeps embedded NUL bytes, and SQL NULL reads as "", so only is_null tells the two apart.
  auto p = sqlite3_column_text(s_, c);
  return p ? std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(s_, c))) : std::string();
}
std::string SqlRow::blob(int c) const {
  // SQLite returns a null pointer for a zero-length blob as well as for NULL; both become an empty
  // string.
  auto p = sqlite3_column_blob(s_, c);
  return p ? std::string(static_cast<const char*>(p), size_t(sqlite3_column_bytes(s_, c))) : std::string();
}

namespace {

// Statements with ids written into their text are one-offs; the least recently
// used statement makes room, so the ones run all the time stay.
constexpr size_t kCachedStatements = 64;

// hardware_concurrency() may report 0 when it cannot tell, which the clamp turns into 2.
size_t reader_count() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8); }

std::expected<sqlite3*, std::string> open_handle(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle. It holds the message, so the text is copied
    // before the close.
    std::string err = db ? sqlite3_errmsg(db) : "out of memory";
    if (db) sqlite3_close(db);
    return std::unexpected("cannot open index database: " + err);
  }
  // Waits up to five seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // SQLite functions belong to one connection, so the writer and every reader get it here.
  if (!add_scope_function(db)) {
    sqlite3_close(db);
    return std::unexpected(std::string("cannot open index database: its scope function cannot be added"));
  }
  return db;
}

}  // namespace

// One SQLite handle with its statement cache. Used by one thread at a time:
// the writer under the writer's mutex, a reader while it is leased.
class Db::Connection {
 public:
  // `owner` (when given) hears of every damage a statement meets.
  Connection(sqlite3* db, Db* owner) : db_(db), owner_(owner) {}
  // Statements go first: sqlite3_close refuses to close a handle that still has some.
  ~Connection() {
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
    sqlite3_close(db_);
  }
  sqlite3* handle() const { return db_; }

  // Bypasses the statement cache and takes no parameters; the text may hold several statements.
  std::expected<void, std::string> exec(const std::string& sql) {
    char* err = nullptr;
    if (const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err); rc != SQLITE_OK) {
      std::string msg = err ? err : "unknown";
      sqlite3_free(err);
      return std::unexpected(failure(rc, msg));
    }
    return {};
  }

  // Steps the statement to its end, handing each row to `each` (when given).
  std::expected<void, std::string> step_all(const std::string& sql, const std::vector<SqlValue>& params,
                                            const std::function<void(const SqlRow&)>* each) {
    auto st = prepare(sql, params);
    if (!st) return std::unexpected(st.error());
    int rc;
    SqlRow row(*st);
    while ((rc = sqlite3_step(*st)) == SQLITE_ROW)
      if (each) (*each)(row);
    // Copied before release(), since resetting or finalizing can change the handle's current
    // message.
    const std::string err = rc != SQLITE_DONE ? sqlite3_errmsg(db_) : "";
    release(*st);
    if (rc != SQLITE_DONE) return std::unexpected(failure(rc, err));
    return {};
  }

 private:
  // A failed call's error. Damage is named by SQLite's own words for it whatever
  // the message says (a schema that does not parse is "malformed database
  // schema"), so is_damage_error() knows it, and the owner hears of it.
  std::string failure(int rc, const std::string& message) {
    // Extended codes keep the primary one in their low byte: SQLITE_CORRUPT_VTAB, 267, gives 11,
    // SQLITE_CORRUPT.
    const int primary = rc & 0xff;
    if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) return "sql error: " + message;
    const std::string word = sqlite3_errstr(primary);
    std::string text = "sql error: " + (message.find(word) == std::string::npos ? word + ": " + message : message);
    if (owner_) owner_->note_damage(text);
    return text;
  }

  // busy is set from prepare() to release(). last_use is a running count from uses_, not a time.
  struct Cached {
    sqlite3_stmt* stmt;
    bool busy;
    uint64_t last_use;
  };

  // A statement for `sql` with `params` bound: a cached one when it is free
  // (indexing runs the same few statements thousands of times), else a new
  // one. Hand it back with release().
  std::expected<sqlite3_stmt*, std::string> prepare(const std::string& sql, const std::vector<SqlValue>& params) {
    sqlite3_stmt* st = nullptr;
    auto it = cache_.find(sql);
    // A busy statement is still being stepped further up the stack, when a row callback runs the
    // same SQL. Resetting it would restart that outer loop, so the inner call compiles its own,
    // which release() finalizes.
    if (it != cache_.end() && !it->second.busy) {
      st = it->second.stmt;
      it->second.busy = true;
      it->second.last_use = ++uses_;
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    } else {
      if (const int rc = sqlite3_prepare_v2(db_, sql.c_str(), int(sql.size()), &st, nullptr); rc != SQLITE_OK)
        return std::unexpected(failure(rc, sqlite3_errmsg(db_)));
      // SQL that is empty or only a comment compiles to a null statement, which is not cached.
      if (it == cache_.end() && st) {
        if (cache_.size() >= kCachedStatements) {
          auto oldest = cache_.end();
          for (auto c = cache_.begin(); c != cache_.end(); ++c)
            if (!c->second.busy && (oldest == cache_.end() || c->second.last_use < oldest->second.last_use)) oldest = c;
          // With every cached statement busy there is nothing to evict, and the new one stays a
          // one-off.
          if (oldest != cache_.end()) {
            cached_sql_.erase(oldest->second.stmt);
            sqlite3_finalize(oldest->second.stmt);
            cache_.erase(oldest);
          }
        }
        if (cache_.size() < kCachedStatements) {
          auto [added, ok] = cache_.emplace(sql, Cached{st, true, ++uses_});
          // Points at the key inside the map node. Rehashing an unordered_map does not move its
          // nodes, so the pointer holds until the entry is erased.
          cached_sql_[st] = &added->first;
        }
      }
    }
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1.
      int idx = int(i + 1);
      const auto& v = params[i];
      if (std::holds_alternative<std::nullptr_t>(v)) sqlite3_bind_null(st, idx);
      else if (auto p = std::get_if<int64_t>(&v)) sqlite3_bind_int64(st, idx, *p);
      else if (auto d = std::get_if<double>(&v)) sqlite3_bind_double(st, idx, *d);
      else if (auto b = std::get_if<SqlBlob>(&v)) sqlite3_bind_blob(st, idx, b->bytes.data(), int(b->bytes.size()), SQLITE_TRANSIENT);
      else {
        const auto& s = std::get<std::string>(v);
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on how
        // long the caller's value lives.
        sqlite3_bind_text(st, idx, s.data(), int(s.size()), SQLITE_TRANSIENT);
      }
    }
    return st;
  }

  // A reset statement holds no read snapshot, so a reader sees every later commit.
  void release(sqlite3_stmt* st) {
    // A statement missing from this map was never cached, so nobody else will free it.
    auto it = cached_sql_.find(st);
    if (it == cached_sql_.end()) {
      sqlite3_finalize(st);
      return;
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    cache_[*it->second].busy = false;
  }

  sqlite3* db_;
  Db* owner_;
  uint64_t uses_ = 0;
  std::unordered_map<std::string, Cached> cache_;
  std::unordered_map<sqlite3_stmt*, const std::string*> cached_sql_;
};

// The writing connection held by this thread; nested holds (a query inside a
// transaction) stay on it.
Db::WriterHold::WriterHold(Db& db) : db_(db) {
  // Trying first means writers_waiting_ counts only threads that really have to wait.
  if (!db_.writer_mu_.try_lock()) {
    ++db_.writers_waiting_;
    db_.writer_mu_.lock();
    --db_.writers_waiting_;
  }
  // Only the outermost hold sets the owner: run() inside a transaction takes the depth from 1 to 2
  // and back, and the owner stays.
  if (db_.writer_depth_++ == 0) db_.writer_owner_ = std::this_thread::get_id();
}

Db::WriterHold::~WriterHold() {
  // Cleared while the mutex is still held; after the unlock it could wipe the id of the next
  // holder.
  if (--db_.writer_depth_ == 0) db_.writer_owner_ = std::thread::id();
  db_.writer_mu_.unlock();
}

// The readers this thread has leased, with the Db each belongs to, since one thread may be reading
// several databases at once.
thread_local std::vector<std::pair<const Db*, Db::Connection*>> Db::t_leases;

Db::Db(std::string path) : path_(std::move(path)) {}

// Takes over the handle: the Connection closes it when the Db goes.
std::unique_ptr<Db> Db::with_writer(std::string path, sqlite3* handle) {
  auto db = std::unique_ptr<Db>(new Db(std::move(path)));
  db->writer_ = std::make_unique<Connection>(handle, db.get());
  return db;
}

// Defined here, where Connection is a complete type, as destroying the owned connections requires.
Db::~Db() = default;

std::expected<std::unique_ptr<Db>, std::string> Db::open(const std::string& path) {
  auto db = open_unconfigured(path);
  if (!db) return db;
  if (auto r = (*db)->configure(); !r) return std::unexpected(r.error());
  return db;
}

std::expected<void, std::string> Db::configure() {
  // WAL lets readers carry on while a write is under way. Foreign keys are enforced per
  // connection, and this sets them on the writer, where all changes run.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    if (auto r = exec(pragma); !r) return r;
  }
  // Set last, so no reader opens before the journal mode is settled; until then queries run on the
  // writer.
  readers_on_ = true;
  return {};
}

std::expected<std::unique_ptr<Db>, std::string> Db::open_unconfigured(const std::string& path) {
  auto handle = open_handle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!handle) return std::unexpected(handle.error());
  return with_writer(path, *handle);
}

std::expected<std::unique_ptr<Db>, std::string> Db::open_damaged(const std::string& path) {
  auto handle = open_handle(path, SQLITE_OPEN_READONLY);
  if (!handle) return std::unexpected(handle.error());
  auto db = with_writer(path, *handle);
  // Lets a file shorter than its header says open, and a damaged schema row be skipped.
  if (auto r = db->exec("PRAGMA writable_schema = ON"); !r) return std::unexpected(r.error());
  return db;
}

std::expected<void, std::string> Db::replace_content_from(const std::string& source) {
  auto src = open_handle(source, SQLITE_OPEN_READONLY);
  if (!src) return std::unexpected(src.error());
  WriterHold hold(*this);
  std::string error;
  // Copies the source page by page over this database's whole content, while the hold keeps other
  // threads off the writer.
  sqlite3_backup* b = sqlite3_backup_init(writer_->handle(), "main", *src, "main");
  if (!b) {
    error = sqlite3_errmsg(writer_->handle());
  } else {
    // -1 copies all pages in a single step.
    const int rc = sqlite3_backup_step(b, -1);
    if (rc != SQLITE_DONE) error = sqlite3_errstr(rc);
    // Finishing is required after a failed step too, as it frees the backup; the step's error,
    // being the earlier one, is kept.
    if (sqlite3_backup_finish(b) != SQLITE_OK && error.empty()) error = sqlite3_errmsg(writer_->handle());
  }
  // Only after the finish, because the backup uses this handle until then.
  sqlite3_close(*src);
  if (!error.empty()) return std::unexpected("sql error: " + error);
  std::lock_guard lock(damage_mu_);
  // Damage noted earlier belonged to the content just replaced.
  damage_.reset();
  return {};
}

void Db::note_damage(const std::string& error) {
  std::lock_guard lock(damage_mu_);
  // The first report stays; later ones are often its consequences.
  if (!damage_) damage_ = error;
}

std::optional<std::string> Db::damage_met() const {
  std::lock_guard lock(damage_mu_);
  return damage_;
}

// A success clears the remembered failure. exec and run report only their failures, so among these
// callers it is a committed transaction that clears it.
void Db::note_write(const std::expected<void, std::string>& outcome) {
  std::optional<std::string> why;
  if (!outcome) {
    why = unwritable_reason(outcome.error(), std::filesystem::path(path_).parent_path().string());
    if (!why) return;  // a statement refused: the disk took the others
  }
  std::lock_guard lock(damage_mu_);
  write_failure_ = why;
}

std::optional<std::string> Db::write_failure() const {
  std::lock_guard lock(damage_mu_);
  return write_failure_;
}

bool is_damage_error(const std::string& error) {
  for (int code : {SQLITE_CORRUPT, SQLITE_NOTADB})
    if (error.find(sqlite3_errstr(code)) != std::string::npos) return true;
  return false;
}

bool disk_nearly_full(const std::string& folder) {
  // SQLite needs a few pages at a time, and its shared-memory file 32 KiB at once.
  constexpr unsigned long long kRoom = 1ULL << 20;
  struct statvfs fs {};
  // An unknown amount of space counts as enough, so unwritable_reason then reports the I/O error
  // itself.
  if (::statvfs(folder.c_str(), &fs) != 0) return false;
  // Root may fill the blocks kept back from other users.
  const unsigned long long blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  // With 4096-byte fragments, 255 free ones count as nearly full and 256, exactly 1 MiB, do not.
  return blocks * fs.f_frsize < kRoom;
}

std::optional<std::string> unwritable_reason(const std::string& error, const std::string& folder) {
  auto says = [&](int code) { return error.find(sqlite3_errstr(code)) != std::string::npos; };
  // An I/O error is put down to a full disk only when space is short, so this test must come
  // before the plain I/O one.
  if (says(SQLITE_FULL) || (says(SQLITE_IOERR) && disk_nearly_full(folder))) return "the disk holding the index is full";
  if (says(SQLITE_IOERR)) return "the disk holding the index failed a write (" + std::string(sqlite3_errstr(SQLITE_IOERR)) + ")";
  if (says(SQLITE_READONLY)) return "the index file cannot be written (" + std::string(sqlite3_errstr(SQLITE_READONLY)) + ")";
  return std::nullopt;
}

// Gives a connection, or null in two ways: with `error` set when reads were interrupted, and with
// it empty when the caller should use the writer.
Db::Connection* Db::lease_reader(std::string& error) {
  std::unique_lock lock(readers_mu_);
  for (;;) {
    if (reads_interrupted_) {
      error = "sql error: interrupted";
      return nullptr;
    }
    if (readers_unavailable_) return nullptr;
    if (!idle_readers_.empty()) {
      Connection* c = idle_readers_.back();
      idle_readers_.pop_back();
      return c;
    }
    // A new reader goes straight to the caller and joins the idle list only when returned.
    if (readers_.size() < reader_count()) {
      auto handle = open_handle(path_, SQLITE_OPEN_READONLY);
      if (handle) {
        // Checked every thousand steps: a stop cuts a long read short.
        sqlite3_progress_handler(
            *handle, 1000, [](void* self) -> int { return static_cast<Db*>(self)->reads_interrupted_.load() ? 1 : 0; },
            this);
        readers_.push_back(std::make_unique<Connection>(*handle, this));
        return readers_.back().get();
      }
      // With at least one reader open, a failed open is no reason to give up the pool; the caller
      // waits for a returned one.
      if (readers_.empty()) {
        // Reads then share the writing connection, as they would without a pool.
        readers_unavailable_ = true;
        return nullptr;
      }
    }
    reader_returned_.wait(lock);
  }
}

void Db::return_reader(Connection* c) {
  {
    std::lock_guard lock(readers_mu_);
    idle_readers_.push_back(c);
  }
  reader_returned_.notify_one();
}

// Setting the flag under the mutex keeps a thread from checking it and then sleeping through the
// wake-up. The interrupt stops statements already running, and the progress handler stops those
// that start later. The writer is not interrupted.
void Db::interrupt_reads() {
  std::lock_guard lock(readers_mu_);
  reads_interrupted_ = true;
  for (auto& r : readers_) sqlite3_interrupt(r->handle());
  reader_returned_.notify_all();
}

std::expected<void, std::string> Db::exec(const std::string& sql) {
  WriterHold hold(*this);
  auto r = writer_->exec(sql);
  if (!r) note_write(r);
  return r;
}

std::expected<int64_t, std::string> Db::run(const std::string& sql, const std::vector<SqlValue>& params) {
  WriterHold hold(*this);
  if (auto r = writer_->step_all(sql, params, nullptr); !r) {
    note_write(r);
    return std::unexpected(r.error());
  }
  // Read under the same hold, so no other thread's write can change the count first. SQLite counts
  // the latest INSERT, UPDATE or DELETE; other statements leave the old number.
  return sqlite3_changes64(writer_->handle());
}

std::expected<void, std::string> Db::query(const std::string& sql, const std::vector<SqlValue>& params,
                                           const std::function<void(const SqlRow&)>& each) {
  // A thread holding the writer must read there too, since a reader would not see its uncommitted
  // changes.
  if (readers_on_ && !on_writer_thread()) {
    // A query run from another's row callback shares its connection.
    for (const auto& [db, conn] : t_leases)
      if (db == this) return conn->step_all(sql, params, &each);
    std::string error;
    if (Connection* reader = lease_reader(error)) {
      // Recorded before stepping, so a query made by `each` finds this lease. Taking a second
      // reader instead could wait forever once all are leased by threads doing the same.
      t_leases.emplace_back(this, reader);
      auto r = reader->step_all(sql, params, &each);
      t_leases.pop_back();
      return_reader(reader);
      return r;
    }
    if (!error.empty()) return std::unexpected(error);
  }
  WriterHold hold(*this);
  return writer_->step_all(sql, params, &each);
}

// The first column of the last row; no row at all and SQL NULL both give 0.
std::expected<int64_t, std::string> Db::scalar(const std::string& sql, const std::vector<SqlValue>& params) {
  int64_t v = 0;
  auto r = query(sql, params, [&](const SqlRow& row) { v = row.i64(0); });
  if (!r) return std::unexpected(r.error());
  return v;
}

// The id belongs to the writer, which all threads share, so ask within the same transaction as the
// insert.
int64_t Db::last_insert_id() {
  WriterHold hold(*this);
  return sqlite3_last_insert_rowid(writer_->handle());
}

std::expected<void, std::string> Db::transaction(const std::function<std::expected<void, std::string>()>& body) {
  WriterHold hold(*this);
  // Takes SQLite's write lock at once, so a busy database fails here before `body` has done any
  // work. A transaction inside another fails here too, as BEGIN does not nest.
  if (auto r = writer_->exec("BEGIN IMMEDIATE"); !r) {
    note_write(r);
    return r;
  }
  auto result = body();
  if (!result) {
    // Its outcome is ignored: SQLite may have rolled back by itself, as it can on a full disk, and
    // the body's error is the one to report.
    writer_->exec("ROLLBACK");
    note_write(result);
    return result;
  }
  auto committed = writer_->exec("COMMIT");
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then be refused.
  if (!committed) writer_->exec("ROLLBACK");
  note_write(committed);
  return committed;
}

}  // namespace sidecar
