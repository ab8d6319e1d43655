// A strict reader of tar archives and the unpacking of one into a staging folder, for the signed
// archives of the feeds (the model set, the application bundle). Only what an honest archive of
// files and folders needs is accepted:
//   - ustar headers (POSIX "ustar\0" "00" with name and prefix, or GNU "ustar  \0") with a valid
//     checksum; sizes in octal or base-256;
//   - GNU long-name and long-link records and per-entry pax records, merged into the entry that
//     follows them and counted against a byte limit of their own; a pax "size" replaces the
//     header's, and that one size serves every later rule and the copy;
//   - regular files and folders only; every other type (links, devices, fifos, sparse files,
//     global headers) ends the read with its name;
//   - every path, after merging, relative and free of empty, "." and ".." pieces.
// Unpacking creates every file and folder relative to the staging folder (openat/mkdirat, never
// following a link, never replacing anything), copies exactly the declared bytes, ignores the
// archive's owners and times (and its modes, unless the caller asks for a file's mode from its
// entry), and syncs every file and folder it wrote before it answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace feed::tar {

// Long names and pax records of a whole archive together; far above what real archives carry.
inline constexpr std::uint64_t META_CAP = 1'048'576;

// The decompressed archive: up to out.size() bytes, 0 at its end, or the source's error text.
using ReadFn = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t> out)>;

enum class Kind { File, Folder };

struct Entry {
    std::string path;  // after merging; a folder may end with "/"
    Kind kind = Kind::File;
    std::uint64_t size = 0;  // the one size of the entry
    std::uint32_t mode = 0;  // the header's permission bits as written (0 when unreadable)
};

// Relative, "/"-separated, without empty, "." or ".." pieces, backslashes, NUL or a second
// character ':'; one trailing "/" (a folder entry) is allowed.
bool safe_rel_path(std::string_view text);

// Reads entries one by one. Error texts are complete sentences for the user:
//   "corrupt archive: {}"                  the stream could not be started
//   "corrupt archive entry: {}"            a header or record cannot be read
//   "archive contains a disallowed entry type ({}) — refusing to unpack"
//   "archive entry '{}' has an unsafe path"
//   "archive metadata records exceed the {}-byte limit — refusing"
class Reader {
public:
    explicit Reader(ReadFn read, std::uint64_t meta_cap = META_CAP);

    // The next entry (skipping what is left of the current one's data), none at the archive's end.
    std::expected<std::optional<Entry>, std::string> next();
    // The current entry's data: up to out.size() bytes, 0 once all its bytes were read. Errors are
    // the source's text.
    std::expected<std::size_t, std::string> read_data(std::span<std::uint8_t> out);

private:
    // False at a clean end of the stream before the first byte; the source's error otherwise.
    std::expected<bool, std::string> read_exact(std::uint8_t* out, std::size_t n);
    std::expected<void, std::string> skip(std::uint64_t n);

    ReadFn read_;
    std::uint64_t meta_cap_;
    std::uint64_t meta_used_ = 0;
    std::uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
    std::uint64_t padding_ = 0;    // up to the next 512-byte block
    bool started_ = false;
    bool ended_ = false;
    std::vector<std::uint8_t> scratch_;
};

struct UnpackRules {
    // The sum of the entries' sizes may not pass this; checked before an entry is written.
    std::uint64_t size_cap = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t meta_cap = META_CAP;
    // The caller's own refusals (a name reserved for itself), asked before an entry is counted.
    std::function<std::optional<std::string>(const Entry&)> refuse;
    // The permission bits a file is created with (before the umask); 0666 when not given.
    std::function<std::uint32_t(const Entry&)> file_mode;
    // Seen before every entry and every 1 MiB copied; the unpack then ends with cancelled_text.
    const std::atomic<bool>* cancel = nullptr;
    std::string cancelled_text = "unpack cancelled";
};

// Unpacks the archive into the existing folder `staging`. Besides the reader's texts:
//   "archive unpacks past the declared size cap ({} bytes) — refusing"
//   "could not unpack '{}': {}"             an I/O error (the path, the error)
//   "archive entry '{}' escaped the staging dir"
// On failure what was written stays in `staging` for the caller to remove.
std::expected<void, std::string> unpack(const ReadFn& read, const std::filesystem::path& staging,
                                        const UnpackRules& rules);

}  // namespace feed::tar
