#include "sqlite_db.h"

#include <sqlite3.h>

namespace sidecar {

int64_t SqlRow::i64(int c) const { return sqlite3_column_int64(s_, c); }
double SqlRow::f64(int c) const { return sqlite3_column_double(s_, c); }
bool SqlRow::is_null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
std::string SqlRow::text(int c) const {
  auto p = sqlite3_column_text(s_, c);
  return p ? std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(s_, c))) : std::string();
}
std::string SqlRow::blob(int c) const {
  auto p = sqlite3_column_blob(s_, c);
  return p ? std::string(static_cast<const char*>(p), size_t(sqlite3_column_bytes(s_, c))) : std::string();
}

std::expected<std::unique_ptr<Db>, std::string> Db::open(const std::string& path) {
  auto db = open_unconfigured(path);
  if (!db) return db;
  if (auto r = (*db)->configure(); !r) return std::unexpected(r.error());
  return db;
}

std::expected<void, std::string> Db::configure() {
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    if (auto r = exec(pragma); !r) return r;
  }
  return {};
}

std::expected<std::unique_ptr<Db>, std::string> Db::open_unconfigured(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : "out of memory";
    if (db) sqlite3_close(db);
    return std::unexpected("cannot open index database: " + err);
  }
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Db>(new Db(db));
}

Db::~Db() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close(db_);
}

namespace {
// Statements with ids written into their text are one-offs; the least recently
// used statement makes room, so the ones run all the time stay.
constexpr size_t kCachedStatements = 64;
}  // namespace

std::expected<sqlite3_stmt*, std::string> Db::prepare(const std::string& sql, const std::vector<SqlValue>& params) {
  sqlite3_stmt* st = nullptr;
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    st = it->second.stmt;
    it->second.busy = true;
    it->second.last_use = ++uses_;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  } else {
    if (sqlite3_prepare_v2(db_, sql.c_str(), int(sql.size()), &st, nullptr) != SQLITE_OK)
      return std::unexpected(std::string("sql error: ") + sqlite3_errmsg(db_));
    if (it == cache_.end() && st) {
      if (cache_.size() >= kCachedStatements) {
        auto oldest = cache_.end();
        for (auto c = cache_.begin(); c != cache_.end(); ++c)
          if (!c->second.busy && (oldest == cache_.end() || c->second.last_use < oldest->second.last_use)) oldest = c;
        if (oldest != cache_.end()) {
          cached_sql_.erase(oldest->second.stmt);
          sqlite3_finalize(oldest->second.stmt);
          cache_.erase(oldest);
        }
      }
      if (cache_.size() < kCachedStatements) {
        auto [added, ok] = cache_.emplace(sql, Cached{st, true, ++uses_});
        cached_sql_[st] = &added->first;
      }
    }
  }
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = int(i + 1);
    const auto& v = params[i];
    if (std::holds_alternative<std::nullptr_t>(v)) sqlite3_bind_null(st, idx);
    else if (auto p = std::get_if<int64_t>(&v)) sqlite3_bind_int64(st, idx, *p);
    else if (auto d = std::get_if<double>(&v)) sqlite3_bind_double(st, idx, *d);
    else if (auto b = std::get_if<SqlBlob>(&v)) sqlite3_bind_blob(st, idx, b->bytes.data(), int(b->bytes.size()), SQLITE_TRANSIENT);
    else {
      const auto& s = std::get<std::string>(v);
      sqlite3_bind_text(st, idx, s.data(), int(s.size()), SQLITE_TRANSIENT);
    }
  }
  return st;
}

void Db::release(sqlite3_stmt* st) {
  auto it = cached_sql_.find(st);
  if (it == cached_sql_.end()) {
    sqlite3_finalize(st);
    return;
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  cache_[*it->second].busy = false;
}

std::expected<void, std::string> Db::exec(const std::string& sql) {
  std::lock_guard lock(mu_);
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    return std::unexpected("sql error: " + msg);
  }
  return {};
}

std::expected<int64_t, std::string> Db::run(const std::string& sql, const std::vector<SqlValue>& params) {
  std::lock_guard lock(mu_);
  auto st = prepare(sql, params);
  if (!st) return std::unexpected(st.error());
  int rc;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {}
  const std::string err = rc != SQLITE_DONE ? sqlite3_errmsg(db_) : "";
  release(*st);
  if (rc != SQLITE_DONE) return std::unexpected("sql error: " + err);
  return sqlite3_changes64(db_);
}

std::expected<void, std::string> Db::query(const std::string& sql, const std::vector<SqlValue>& params,
                                           const std::function<void(const SqlRow&)>& each) {
  std::lock_guard lock(mu_);
  auto st = prepare(sql, params);
  if (!st) return std::unexpected(st.error());
  int rc;
  SqlRow row(*st);
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) each(row);
  const std::string err = rc != SQLITE_DONE ? sqlite3_errmsg(db_) : "";
  release(*st);
  if (rc != SQLITE_DONE) return std::unexpected("sql error: " + err);
  return {};
}

std::expected<int64_t, std::string> Db::scalar(const std::string& sql, const std::vector<SqlValue>& params) {
  int64_t v = 0;
  auto r = query(sql, params, [&](const SqlRow& row) { v = row.i64(0); });
  if (!r) return std::unexpected(r.error());
  return v;
}

int64_t Db::last_insert_id() {
  std::lock_guard lock(mu_);
  return sqlite3_last_insert_rowid(db_);
}

std::expected<void, std::string> Db::transaction(const std::function<std::expected<void, std::string>()>& body) {
  std::lock_guard lock(mu_);
  if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
  auto result = body();
  if (!result) {
    exec("ROLLBACK");
    return result;
  }
  if (auto r = exec("COMMIT"); !r) {
    exec("ROLLBACK");
    return r;
  }
  return {};
}

}  // namespace sidecar
