// How the supervision code records: host events written at once or posted, search-service
// records, and tagged console lines on standard error. Everything goes to the process-wide
// recorder; a test can also watch the records through an observer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "diagnostics/event.h"

namespace sidecar::diag {

using diagnostics::FieldValue;
using diagnostics::Fields;

enum class How { Emit, PostHost, PostService, Console };

struct Record {
    How how = How::Emit;
    std::string_view event;  // empty for console lines
    std::uint8_t level = 0;
    std::string_view msg;
    Fields fields;
    std::uint32_t gen = 0;   // service records only
    std::string line;        // console lines only, without the line end
};

using Observer = std::function<void(const Record&)>;

// Installs (or, with an empty function, removes) the observer. For tests.
void set_observer(Observer observer);

// event and msg must be string literals: the recorder keeps views of them.
void emit(std::string_view event, std::uint8_t level, std::string_view msg, Fields fields = {});
bool post_host(std::string_view event, std::uint8_t level, std::string_view msg, Fields fields = {});
bool post_service(std::uint32_t gen, std::string_view event, std::uint8_t level, std::string_view msg,
                  Fields fields = {});
// Writes line and a line feed to standard error in one write.
void console(std::string line);

std::string scrub(std::string_view text);
const std::string& launch_id();

}  // namespace sidecar::diag
