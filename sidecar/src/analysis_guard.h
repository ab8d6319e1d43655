// Files whose reading killed the service are not read again. Before indexing
// reads a file, its path goes into a journal in the data directory, and when
// the reading is done that goes in too: a file begun and never ended was in
// hand when the process died. Such a file becomes a suspect, read alone at
// the next run; a suspect in hand, alone, when the process died again is the
// culprit. A culprit is skipped as unreadable, with its reason, for as long
// as the file stays as it is. A run that the host stopped in order blames
// nothing. Any thread may call in.
#pragma once
#include "index_store.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

inline constexpr const char* kAnalysisJournalName = "analysis-journal";
inline constexpr const char* kCulpritReason =
    "reading this file stopped the search service; it is skipped until the file changes";

enum class JournalMark : char { Begin = 'B', BeginAlone = 'A', End = 'E' };

// One journal line; a path may hold any bytes, newlines included.
std::string journal_line(JournalMark mark, const std::string& path);

// The files a journal finds begun and never ended, split by how they were
// read. A line the process died while writing is ignored.
struct InHand {
  std::vector<std::string> alone, shared;
};
InHand files_in_hand(std::string_view journal);

// A file as it stood when it killed the service.
struct Culprit {
  std::string path;
  int64_t size = 0, mtime_ns = 0;
};
std::string encode_culprits(const std::vector<Culprit>& culprits);
std::vector<Culprit> decode_culprits(const std::string& text);  // nothing from a damaged text

class AnalysisGuard {
 public:
  // Reads what the last run left in `data_dir` and in the index's state; the
  // culprits it names are recorded with the files as they stand now.
  AnalysisGuard(const std::string& data_dir, IndexStore& store);
  ~AnalysisGuard();
  AnalysisGuard(const AnalysisGuard&) = delete;
  AnalysisGuard& operator=(const AnalysisGuard&) = delete;

  // Why `path` is not read, when it killed the service as it stands now
  // (size and mtime); a culprit that has changed since is forgiven.
  std::optional<std::string> refusal(const std::string& path, int64_t size, int64_t mtime_ns);
  // Files in hand at the last death, to be read one at a time; each is
  // answered once.
  bool take_suspect(const std::string& path);

  void begin(const std::string& path, bool alone);
  void end(const std::string& path);
  // Nothing is in hand: the journal starts over.
  void clear();

 private:
  void write(const std::string& line);
  void save_culprits();

  IndexStore& store_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<Culprit> culprits_;
  std::set<std::string> suspects_;
};

}  // namespace sidecar
