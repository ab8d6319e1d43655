// A thin SQLite wrapper: prepared statements with bound values, and
// transactions that roll back on failure. Writes go through one connection
// guarded by a mutex; reads outside a write run on a small pool of read-only
// connections, so a long search never holds status, browse or indexing up
// (the index is in WAL mode: readers see the last commit and wait for nobody).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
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
  // before it is used; configure() then sets it up as open() does. Until then
  // every statement runs on the one writing connection.
  static std::expected<std::unique_ptr<Db>, std::string> open_unconfigured(const std::string& path);
  std::expected<void, std::string> configure();
  // Opens for reading only, as far as a damaged file allows: the schema is
  // trusted as it stands and nothing is ever written, so rows can be taken out
  // of a file that no longer opens as a whole.
  static std::expected<std::unique_ptr<Db>, std::string> open_damaged(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // exec and run write, on the writing connection. query and scalar read: on a
  // read connection, unless the calling thread is inside a transaction, whose
  // own uncommitted rows it must see.
  std::expected<void, std::string> exec(const std::string& sql);
  std::expected<int64_t, std::string> run(const std::string& sql, const std::vector<SqlValue>& params = {});
  std::expected<void, std::string> query(const std::string& sql, const std::vector<SqlValue>& params,
                                         const std::function<void(const SqlRow&)>& each);
  std::expected<int64_t, std::string> scalar(const std::string& sql, const std::vector<SqlValue>& params = {});
  int64_t last_insert_id();

  // Runs `body` in BEGIN IMMEDIATE .. COMMIT, rolling back when it fails.
  std::expected<void, std::string> transaction(const std::function<std::expected<void, std::string>()>& body);

  // Makes this database a page-for-page copy of the one at `source` (SQLite's
  // backup), in one write: every connection sees the new content at its next read.
  // The damage met before is forgotten with the content it was met in.
  std::expected<void, std::string> replace_content_from(const std::string& source);

  // What SQLite said when a statement, on any connection, first found the file
  // damaged (malformed pages or schema, not a database); nothing while none did.
  // A read that meets damage answers an error, and this keeps it known after.
  std::optional<std::string> damage_met() const;

  // Why the index cannot be written (unwritable_reason() of the error), since a write found no room
  // or no working disk; nothing once a transaction has committed after it, or while none failed.
  // (A lone statement may fit in log pages a failed transaction left, so only a transaction counts.)
  std::optional<std::string> write_failure() const;

  // Any thread, when the service stops: reads under way end at once with an
  // error, and later reads are refused. Writes are left to finish.
  void interrupt_reads();

  // The writing connection, held by the calling thread for the holder's life (again by the thread
  // that holds it, at no cost): every other thread's write waits meanwhile.
  class WriterHold {
   public:
    explicit WriterHold(Db& db);
    ~WriterHold();
    WriterHold(const WriterHold&) = delete;
    WriterHold& operator=(const WriterHold&) = delete;

   private:
    Db& db_;
  };
  // How many threads wait for the writing connection now.
  int writers_waiting() const { return writers_waiting_.load(); }

 private:
  class Connection;
  explicit Db(std::string path);
  // A Db whose writing connection is `handle`.
  static std::unique_ptr<Db> with_writer(std::string path, sqlite3* handle);

  void note_damage(const std::string& error);
  // A write's outcome: a failure for want of room or of a working disk is kept until one succeeds.
  void note_write(const std::expected<void, std::string>& outcome);
  Connection* lease_reader(std::string& error);
  void return_reader(Connection* c);
  bool on_writer_thread() const { return writer_owner_.load() == std::this_thread::get_id(); }

  const std::string path_;
  std::unique_ptr<Connection> writer_;
  std::recursive_mutex writer_mu_;
  std::atomic<std::thread::id> writer_owner_{};
  int writer_depth_ = 0;  // under writer_mu_
  std::atomic<int> writers_waiting_{0};

  std::atomic<bool> readers_on_{false};
  std::atomic<bool> reads_interrupted_{false};
  std::mutex readers_mu_;
  std::condition_variable reader_returned_;
  std::vector<std::unique_ptr<Connection>> readers_;
  std::vector<Connection*> idle_readers_;
  bool readers_unavailable_ = false;  // a read connection could not be opened: reads share the writer

  mutable std::mutex damage_mu_;
  std::optional<std::string> damage_;
  std::optional<std::string> write_failure_;  // under damage_mu_

  // The read connections the calling thread holds, innermost last.
  static thread_local std::vector<std::pair<const Db*, Connection*>> t_leases;
};

// True when `error` (an answer of Db) says the file's content is damaged, not
// that a statement or the disk failed.
bool is_damage_error(const std::string& error);

// Why the index in `folder` cannot be written, when `error` (an answer of Db) says a write found no
// room ("the disk holding the index is full"; an I/O error on a disk with next to no space left
// counts, as SQLite meets a full disk that way when it sizes its shared-memory file) or a disk that
// will not take writes; nothing for any other error.
std::optional<std::string> unwritable_reason(const std::string& error, const std::string& folder);

// True when the file system holding `folder` has next to no room left for this user.
bool disk_nearly_full(const std::string& folder);

}  // namespace sidecar
