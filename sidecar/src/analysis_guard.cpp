/*
 * Turns begin and end marks in an append-only journal into a list of files to refuse. At
 * construction the journal is replayed: paths begun in shared reading become suspects in memory,
 * while those begun alone become culprits, stored as JSON in the index store with size and mtime.
 * Callers then ask about a path and bracket its reading with a begin and an end mark. One mutex
 * covers the culprits, the suspects and the journal writes, while the constructor works without
 * it.
 */
#include "analysis_guard.h"

#include "service_config.h"
#include "wire_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

namespace sidecar {
namespace {

constexpr const char* kCulpritsKey = "analysis_culprits";

}  // namespace

// The length counts bytes and comes before the path, so a reader needs no escaping: "/a b" begun
// in shared reading gives "B 4 /a b" and a newline.
std::string journal_line(JournalMark mark, const std::string& path) {
  return std::string(1, char(mark)) + " " + std::to_string(path.size()) + " " + path + "\n";
}

InHand files_in_hand(std::string_view text) {
  std::map<std::string, bool> begun;  // path → read alone
  size_t pos = 0;
  while (pos < text.size()) {
    // "<mark> <length> <path>\n"; anything short of a whole line ends the journal.
    if (pos + 2 > text.size() || text[pos + 1] != ' ') break;
    const char mark = text[pos];
    size_t len = 0;
    const char* digits = text.data() + pos + 2;
    auto [after, ec] = std::from_chars(digits, text.data() + text.size(), len);
    if (ec != std::errc() || after == digits || after == text.data() + text.size() || *after != ' ') break;
    const size_t start = size_t(after - text.data()) + 1;
    // The first test keeps start + len from wrapping on a huge length. In "B 2 /a\n" start is 4
    // and the newline is at 6, so the next line begins at 7; without the newline, 6 reaches the
    // text's size and the replay stops.
    if (len > text.size() || start + len >= text.size() || text[start + len] != '\n') break;
    std::string path(text.substr(start, len));
    // A path begun again keeps one entry, with the way it was read last.
    if (mark == char(JournalMark::Begin)) begun[path] = false;
    else if (mark == char(JournalMark::BeginAlone)) begun[path] = true;
    else if (mark == char(JournalMark::End)) begun.erase(path);
    else break;
    pos = start + len + 1;
  }
  InHand out;
  for (auto& [path, alone] : begun) (alone ? out.alone : out.shared).push_back(path);
  return out;
}

std::string encode_culprits(const std::vector<Culprit>& culprits) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : culprits) list.push_back({{"path", c.path}, {"size", c.size}, {"mtime_ns", c.mtime_ns}});
  json_to_wire(list);  // paths of any bytes, in JSON text
  return list.dump();
}

std::vector<Culprit> decode_culprits(const std::string& text) {
  std::vector<Culprit> out;
  try {
    auto list = nlohmann::json::parse(text);
    json_from_wire(list);
    for (const auto& c : list)
      out.push_back({c.at("path").get<std::string>(), c.at("size").get<int64_t>(), c.at("mtime_ns").get<int64_t>()});
  } catch (const std::exception&) {
    // One bad entry drops the whole list, including entries already converted.
    return {};
  }
  return out;
}

AnalysisGuard::AnalysisGuard(const std::string& data_dir, IndexStore& store) : store_(store) {
  const std::string journal_path = data_dir + "/" + kAnalysisJournalName;
  if (auto stored = store_.get_state(kCulpritsKey); stored && *stored) culprits_ = decode_culprits(**stored);
  // After the host's orderly stop, whatever was in hand was cut short from outside.
  const bool clean = store_.get_state("previous_exit_clean").value_or(std::nullopt) == std::optional<std::string>("1");
  if (!clean) {
    InHand in_hand = files_in_hand(read_file_text(journal_path));
    suspects_.insert(in_hand.shared.begin(), in_hand.shared.end());
    for (const auto& path : in_hand.alone) {
      struct stat st {};
      // Without a size and mtime there is nothing to compare later, so a file that is gone is not
      // recorded.
      if (::stat(path.c_str(), &st) != 0) continue;
      // Replacing the old record keeps one per path, which refusal() relies on as it looks at the
      // first match only.
      std::erase_if(culprits_, [&](const Culprit& c) { return c.path == path; });
      culprits_.push_back({path, int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    if (!in_hand.alone.empty()) save_culprits();
  }
  // Opened only after the replay and without truncation: old marks stay until clear(), so a death
  // before then still finds them.
  fd_ = ::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

AnalysisGuard::~AnalysisGuard() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> AnalysisGuard::refusal(const std::string& path, int64_t size, int64_t mtime_ns) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(culprits_.begin(), culprits_.end(), [&](const Culprit& c) { return c.path == path; });
  if (it == culprits_.end()) return std::nullopt;
  if (it->size == size && it->mtime_ns == mtime_ns) return std::string(kCulpritReason);
  culprits_.erase(it);
  save_culprits();
  return std::nullopt;
}

bool AnalysisGuard::take_suspect(const std::string& path) {
  std::lock_guard lock(mu_);
  return suspects_.erase(path) > 0;
}

void AnalysisGuard::begin(const std::string& path, bool alone) {
  write(journal_line(alone ? JournalMark::BeginAlone : JournalMark::Begin, path));
}

void AnalysisGuard::end(const std::string& path) { write(journal_line(JournalMark::End, path)); }

// As the descriptor appends, the next mark after truncation lands at offset 0.
void AnalysisGuard::clear() {
  std::lock_guard lock(mu_);
  // A journal that cannot be emptied only grows; what it says stays right.
  if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0)
    std::fprintf(stderr, "sonvex-ornit-sidecar: cannot empty the analysis journal: %s\n", std::strerror(errno));
}

void AnalysisGuard::write(const std::string& line) {
  // One write per line: only the process's death can cut it, and the reader drops a cut line.
  // The journal is a safeguard; a file that cannot be written only loses it.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Takes no lock itself: refusal() already holds mu_, which is not recursive.
void AnalysisGuard::save_culprits() { store_.set_state(kCulpritsKey, encode_culprits(culprits_)); }

}  // namespace sidecar
