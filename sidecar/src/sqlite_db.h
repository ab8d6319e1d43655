// A thin SQLite wrapper: one connection guarded by a mutex, prepared
// statements with bound values, and transactions that roll back on failure.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sidecar {

struct SqlBlob {
  std::string bytes;
};

using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string, SqlBlob>;

class SqlRow {
 public:
  explicit SqlRow(sqlite3_stmt* s) : s_(s) {}
  int64_t i64(int col) const;
  double f64(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;
  bool is_null(int col) const;

 private:
  sqlite3_stmt* s_;
};

class Db {
 public:
  // Opens (creating when absent) and sets the connection up: WAL, foreign keys.
  static std::expected<std::unique_ptr<Db>, std::string> open(const std::string& path);
  // Opens without writing anything, so what a file holds can be looked at
  // before it is used; configure() then sets it up as open() does.
  static std::expected<std::unique_ptr<Db>, std::string> open_unconfigured(const std::string& path);
  std::expected<void, std::string> configure();
  ~Db();

  // Every call takes the connection lock; `locked` lets a caller run several
  // statements under one hold (for example inside a transaction).
  std::expected<void, std::string> exec(const std::string& sql);
  std::expected<int64_t, std::string> run(const std::string& sql, const std::vector<SqlValue>& params = {});
  std::expected<void, std::string> query(const std::string& sql, const std::vector<SqlValue>& params,
                                         const std::function<void(const SqlRow&)>& each);
  std::expected<int64_t, std::string> scalar(const std::string& sql, const std::vector<SqlValue>& params = {});
  int64_t last_insert_id();

  // Runs `body` in BEGIN IMMEDIATE .. COMMIT, rolling back when it fails.
  std::expected<void, std::string> transaction(const std::function<std::expected<void, std::string>()>& body);

  std::recursive_mutex& mutex() { return mu_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  // A statement for `sql` with `params` bound: a cached one when it is free
  // (indexing runs the same few statements thousands of times), else a new
  // one. Hand it back with release().
  std::expected<sqlite3_stmt*, std::string> prepare(const std::string& sql, const std::vector<SqlValue>& params);
  void release(sqlite3_stmt* st);
  sqlite3* db_;
  std::recursive_mutex mu_;
  struct Cached {
    sqlite3_stmt* stmt;
    bool busy;
    uint64_t last_use;
  };
  uint64_t uses_ = 0;
  std::unordered_map<std::string, Cached> cache_;
  std::unordered_map<sqlite3_stmt*, const std::string*> cached_sql_;
};

}  // namespace sidecar
