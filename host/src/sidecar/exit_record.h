// Exit records: each unexpected end of the search service leaves a small JSON file in the data
// directory ("sidecar_exits/<launch id>/<gen>.json") saying how it ended, and a diagnostics
// record. Written on a thread of its own while the watchdog goes on towards the respawn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagnostics/sidecar_output_intake.h"

namespace sidecar::sidecar_exit {

inline constexpr std::size_t MAX_RECORDS = 64;

// A raw wait status, or the text of a wait that failed.
using Exit = std::variant<int, std::string>;

struct Outcome {
    std::optional<std::string> error;  // none: written
    std::optional<std::int64_t> signal;
    std::optional<std::int64_t> code;
    bool fault_dump = false;
    void report(std::uint32_t gen) const;
};

// signal: the low 7 bits unless 0 or 0x7f; code: bits 8..15 when the low 7 bits are 0.
std::optional<std::int64_t> signal_of(int raw_status);
std::optional<std::int64_t> code_of(int raw_status);

// The record file's text: compact JSON, no line end.
std::string record_json(std::string_view launch_id, std::uint32_t gen, std::optional<std::int64_t> signal,
                        std::optional<std::int64_t> code, bool fault_dump, std::string_view at);

// The generation named by a record file name ("7.json", "+7.json"); none for anything else.
std::optional<std::uint32_t> record_generation(std::string_view file_name);
// Which of the named records to delete so that, with one more written, at most `keep` remain:
// the oldest by generation (then by name).
std::vector<std::string> records_to_prune(std::vector<std::string> file_names, std::size_t keep = MAX_RECORDS);

// Signals the watchdog once the record has been attempted.
class Done {
public:
    enum class Wait { Arrived, Closed, TimedOut };
    void send();
    void close();
    Wait wait_for(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool sent_ = false;
    bool closed_ = false;
};

struct Options {
    std::chrono::milliseconds stderr_wait{750};
    std::chrono::milliseconds poll{10};
};

Outcome record_now(const std::filesystem::path& data_dir, const std::string& launch_id, std::uint32_t gen,
                   const Exit& exit, const std::shared_ptr<diagnostics::StderrTail>& tail, Options options = {});
std::shared_ptr<Done> record_async(std::filesystem::path data_dir, std::string launch_id, std::uint32_t gen,
                                   Exit exit, std::shared_ptr<diagnostics::StderrTail> tail, Options options = {});
void report_late(std::uint32_t gen);

}  // namespace sidecar::sidecar_exit
