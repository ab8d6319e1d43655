/*
 * Reads a descriptor to its end, cuts the bytes into lines and takes each line through decoding,
 * classification and redaction before it reaches the tail and the log. The fault latch belongs to
 * the reading loop and is passed down by reference, so it lasts exactly as long as one stream. The
 * tail is shared between threads: a mutex guards its lines, count and armed flag, while the closed
 * and fault marks are atomics. The stream is marked closed only after its last line has been
 * handled, so a reader that sees the mark finds the tail complete.
 */
#include "diagnostics/sidecar_output_intake.h"

#include <unistd.h>

#include <cerrno>

namespace diagnostics {

void StderrTail::push(std::string line, std::optional<std::string> as_written) {
    std::lock_guard lock(mutex_);
    // Tested under the lock that disarm takes, so no line can be stored after disarm has cleared
    // the tail.
    if (!armed_) return;
    // Must copy line before the next statement moves it away.
    last_as_written_ = as_written ? std::move(*as_written) : line;
    lines_.push_back(std::move(line));
    while (lines_.size() > kMaxLines) {
        lines_.pop_front();
        ++overflowed_;
    }
}

void StderrTail::disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    lines_.clear();
    last_as_written_.clear();
}

StderrTail::Snapshot StderrTail::snapshot() const {
    // One lock for the whole copy keeps the lines, the count and the newest raw line consistent
    // with each other.
    std::lock_guard lock(mutex_);
    return Snapshot{{lines_.begin(), lines_.end()}, overflowed_, last_as_written_};
}

bool StderrTail::armed() const {
    std::lock_guard lock(mutex_);
    return armed_;
}

namespace utf8_lossy {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; code receives its value.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& code) {
    // char may be signed, so the bytes are made unsigned before they are compared or shifted.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        code = c;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        // min is the smallest value that needs this length; it exposes overlong forms after
        // decoding.
        len = 2; code = c & 0x1F; min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3; code = c & 0x0F; min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4; code = c & 0x07; min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
        code = (code << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms (C0 80 would be 0), values above the Unicode range and surrogates.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return len;
}

// Length of the maximal invalid prefix to replace by one U+FFFD (at least 1 byte): a truncated
// but otherwise well-started sequence counts as one.
std::size_t invalid_run(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A stray continuation byte or an impossible lead byte wants 1, so it is replaced alone. E2 82
    // before "A" is a run of 2 and the "A" survives.
    std::size_t want = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    std::size_t k = 1;
    while (k < want && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
    return k;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t code;
        if (std::size_t n = sequence_at(bytes, i, code); n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // U+FFFD takes three bytes, so the result can be longer than the input and than the
            // reserved space.
            out.append("\xEF\xBF\xBD");
            i += invalid_run(bytes, i);
        }
    }
    return out;
}

bool valid(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t code;
        std::size_t n = sequence_at(bytes, i, code);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t code;
        std::size_t n = sequence_at(text, i, code);
        // An invalid sequence counts as content, not as blank.
        if (n == 0 || !is_space(code)) return false;
        i += n;
    }
    return true;
}

}  // namespace utf8_lossy

namespace global {

StderrClass classify_stderr_line(bool& latch, std::string_view line) {
    // The lines that follow a dump's first line carry no mark of their own; the latch is what
    // keeps them in the fault class.
    bool fault = line.find(FATAL_DUMP_MARK) != std::string_view::npos ||
                 line.starts_with("Windows fatal exception:") || line.starts_with("Current thread 0x") ||
                 latch;
    if (fault) {
        latch = true;
        return {"native.fault", LEVEL_FATAL, "sidecar native fault output"};
    }
    return {"sidecar.stderr", LEVEL_DEBUG, "sidecar stderr line"};
}

std::optional<std::string> stderr_line_text(std::string_view raw, bool had_newline) {
    std::string text = utf8_lossy::decode(raw);
    // Without a line feed the carriage return is part of the content and stays.
    if (had_newline && !text.empty() && text.back() == '\r') text.pop_back();
    if (utf8_lossy::blank(text)) return std::nullopt;
    return text;
}

namespace {

// Cuts a line at the cap, moving back to the start of a UTF-8 sequence so the cut does not
// itself produce a replacement character.
void cap_line(std::string& line) {
    if (line.size() <= MAX_STDERR_LINE_BYTES) return;
    std::size_t cut = MAX_STDERR_LINE_BYTES;
    std::size_t back = 0;
    // Looks at the first byte that would be cut off, which exists because the line is longer than
    // the cap. Three steps suffice, as a UTF-8 sequence has at most three continuation bytes.
    while (cut > 0 && back < 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
        --cut;
        ++back;
    }
    line.resize(cut);
}

void handle_line(std::string_view raw, bool had_newline, bool& latch, StderrTail& tail,
                 std::uint32_t gen, const ForwardTarget& target) {
    auto text = stderr_line_text(raw, had_newline);
    if (!text) return;
    // Classified before redaction, so a replacement cannot hide the text that marks a fault.
    StderrClass cls = classify_stderr_line(latch, *text);
    if (text->find(FATAL_DUMP_MARK) != std::string::npos) tail.mark_fault_dump();
    std::string scrubbed = target.scrub ? target.scrub(*text) : scrub(*text);
    // Passes a copy of scrubbed, which is moved into the record further down.
    if (cls.level < LEVEL_ERROR) tail.push(scrubbed, *text);
    // Looked up for each line, so records start as soon as the process-wide state exists.
    DiagState* state = target.state ? target.state : DIAG_mut();
    if (state) {
        Fields fields;
        fields.emplace("line", FieldValue(std::move(scrubbed)));
        fields.emplace("via", FieldValue("stderr"));
        append_python_event(*state, gen, cls.event, cls.level, cls.msg, std::move(fields));
    }
}

}  // namespace

void forward_sidecar_stderr(std::shared_ptr<StderrTail> tail, int fd, std::uint32_t gen,
                            ForwardTarget target) {
    bool latch = false;
    std::string line;
    bool overlong = false;  // the current line passed the cap; the rest of it is dropped
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is repeated; other errors end the stream just as its end does.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            if (!overlong) {
                // Takes at most four bytes beyond the cap, enough to show that the line is too
                // long and to let cap_line see the byte at the cut. With 65530 bytes held, 10 more
                // fit.
                line.append(piece.substr(0, MAX_STDERR_LINE_BYTES + 4 - std::min(line.size(), MAX_STDERR_LINE_BYTES + 4)));
                if (line.size() > MAX_STDERR_LINE_BYTES) {
                    cap_line(line);
                    overlong = true;
                }
            }
            if (nl == std::string_view::npos) break;
            // A cut line is passed as having no line feed, because its last byte is not the one
            // that stood before it.
            handle_line(line, !overlong, latch, *tail, gen, target);
            line.clear();
            overlong = false;
            chunk.remove_prefix(nl + 1);
        }
    }
    // The last line may lack a line feed; an empty rest means the stream ended right after one.
    if (!line.empty()) handle_line(line, false, latch, *tail, gen, target);
    tail->mark_closed();
    ::close(fd);
}

}  // namespace global
}  // namespace diagnostics
