// One request's view of its connection, as the HTTP parser reads and writes it.
// Bytes already read (the head the connection layer looked at, and anything a
// client sent after it) are handed on first. Until the blank line that ends the
// head has passed, every read is held to the head's deadline; after it, each
// read has the read time-out and the request as a whole its own deadline.
// In the head, every Range field reaches the parser as kRangeAsSent (the suffix
// is put between the field's name and its colon): the parser refuses a Range it
// cannot read with a bare 416 before any route runs, and ranges are for the
// file routes to decide.
#pragma once
#include <httplib.h>

#include <chrono>
#include <string>

namespace sidecar {

// The name a request's Range field has when the route reads it.
inline constexpr char kRangeSuffix[] = "-As-Sent";
inline constexpr char kRangeAsSent[] = "Range-As-Sent";

struct StreamDeadlines {
  std::chrono::milliseconds head;     // request line and headers, whole
  std::chrono::milliseconds read;     // each wait for body bytes
  std::chrono::milliseconds request;  // head and body together
  std::chrono::milliseconds write;    // each wait to send
};

class DeadlineStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // `pending`: bytes read from `fd` and not yet handed on; what this request
  // leaves unread stays there for the next one.
  DeadlineStream(int fd, std::string& pending, const StreamDeadlines& deadlines);
  ~DeadlineStream() override;
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;

  // A request that ran out of time ends its connection, whatever was answered.
  bool timed_out() const { return timed_out_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  bool has_buffered() const { return pos_ < buf_.size(); }
  Clock::time_point read_deadline() const;
  size_t scan_head(size_t k);
  ssize_t serve_injection(char* ptr, size_t size);

  static constexpr unsigned kNotRange = 99;
  int fd_;
  std::string& buf_;
  size_t pos_ = 0;
  const StreamDeadlines deadlines_;
  bool head_done_ = false;
  bool timed_out_ = false;
  unsigned head_match_ = 0;
  unsigned head_line_ = 0;           // lines of the head begun so far (0: the request line)
  unsigned name_match_ = kNotRange;  // letters of "range" the current field name began with
  size_t inject_left_ = 0;           // suffix bytes still to hand on
  Clock::time_point head_deadline_, request_deadline_;
};

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace sidecar
