/*
 * Reads a tar stream from a pull callback and unpacks its regular files and folders below a
 * staging folder, refusing the whole archive at the first entry of another type. Reader::next
 * walks the 512-byte headers, folds long-name and pax records into the entry that follows, and
 * notes how much data and padding come after it. The unpack function applies the caller's rules
 * and the size cap to each entry, then has Unpacker create it through folder descriptors and copy
 * its data with read_data. Folders are synced once the archive has ended properly. On failure,
 * what was already written stays in the staging folder.
 */
#include "feed/tar_reader.h"
#include "feed/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace feed::tar {

namespace {

constexpr std::size_t kBlock = 512;
// The most that is copied between two looks at the cancel flag while a file is written.
constexpr std::size_t kCopyPiece = 1'048'576;

// Header field offsets and widths (ustar).
constexpr std::size_t kNameOff = 0, kNameLen = 100;
constexpr std::size_t kModeOff = 100, kModeLen = 8;
constexpr std::size_t kSizeOff = 124, kSizeLen = 12;
constexpr std::size_t kSumOff = 148, kSumLen = 8;
constexpr std::size_t kTypeOff = 156;
constexpr std::size_t kMagicOff = 257;
constexpr std::size_t kPrefixOff = 345, kPrefixLen = 155;

std::string corrupt(std::string_view why) { return "corrupt archive entry: " + std::string(why); }

// A field filled to its full width has no terminating NUL, so the search is bounded by n.
std::string field_text(const std::uint8_t* p, std::size_t n) {
    const auto* end = std::find(p, p + n, std::uint8_t{0});
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
}

// An octal field (blanks before, blanks or NULs after) or a positive base-256 field (first byte
// with its high bit set). None for anything else, an empty field included, and on overflow.
std::optional<std::uint64_t> parse_number(const std::uint8_t* p, std::size_t n) {
    if (p[0] & 0x80) {
        if (p[0] == 0xff) return std::nullopt;  // negative
        std::uint64_t v = p[0] & 0x7f;
        for (std::size_t i = 1; i < n; ++i) {
            // The next shift by 8 would push out the top byte, so a value that already uses it is
            // refused instead of being cut short.
            if (v >> 56) return std::nullopt;
            v = (v << 8) | p[i];
        }
        return v;
    }
    std::size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    const std::size_t first = i;
    std::uint64_t v = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        // After multiplying by 8 the low three bits are zero, so adding a digit of 0 to 7 cannot
        // carry; this one test covers both steps. "0000644" followed by a NUL gives 420.
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
        v = v * 8 + (p[i] - '0');
    }
    // No digit was read, so a blank field is unreadable rather than zero.
    if (i == first) return std::nullopt;
    for (; i < n; ++i) {
        if (p[i] != ' ' && p[i] != 0) return std::nullopt;
    }
    return v;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests v * 10 + d against the maximum before computing it, since the unsigned sum would
        // wrap silently.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool checksum_ok(const std::uint8_t* b) {
    auto stored = parse_number(b + kSumOff, kSumLen);
    if (!stored) return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        bool in_field = i >= kSumOff && i < kSumOff + kSumLen;
        // The sum is defined with the checksum field itself taken as eight spaces, because its
        // value is not known while the sum is made. A byte 0xC3 elsewhere adds 195 to one sum and
        // -61 to the other.
        std::uint8_t c = in_field ? ' ' : b[i];
        unsigned_sum += c;
        signed_sum += static_cast<signed char>(c);
    }
    // Some old writers summed signed bytes; both sums name the same honest header.
    return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

enum class Magic { Posix, Gnu, None };
Magic magic_of(const std::uint8_t* b) {
    // The literal is split so that the octal escape ends at the NUL; written in one piece, "\000"
    // would be a single byte and the two version digits would be lost.
    if (std::memcmp(b + kMagicOff, "ustar\0" "00", 8) == 0) return Magic::Posix;
    if (std::memcmp(b + kMagicOff, "ustar  \0", 8) == 0) return Magic::Gnu;
    return Magic::None;
}

std::string type_name(char type) {
    switch (type) {
        case '1': return "Link";
        case '2': return "Symlink";
        case '3': return "Char";
        case '4': return "Block";
        case '6': return "Fifo";
        case '7': return "Continuous";
        case 'S': return "GNUSparse";
        case 'g': return "XGlobalHeader";
    }
    // Printable flags are shown as they are; blanks, control bytes and bytes above 0x7e appear as
    // numbers, so the message stays readable.
    if (type >= 0x21 && type <= 0x7e) return std::string("type flag '") + type + "'";
    return "type flag " + std::to_string(static_cast<unsigned char>(type));
}

// What long-name and pax records say about the entry that follows them.
struct Pending {
    // Optionals keep an absent record apart from an empty one: an empty pax path still replaces
    // the header's name and is then refused by the path check.
    std::optional<std::string> long_name;
    std::optional<std::string> pax_path;
    std::optional<std::uint64_t> pax_size;
    bool sparse = false;
    // Set by each extended record, even one whose content is ignored, so next can tell when the
    // archive ends without the entry it belongs to.
    bool any = false;
};

// "LEN key=value\n" records; LEN counts the whole record.
std::expected<void, std::string> parse_pax(std::string_view data, Pending& p) {
    while (!data.empty()) {
        std::size_t sp = data.find(' ');
        if (sp == std::string_view::npos) return std::unexpected(corrupt("malformed extended header"));
        auto len = parse_decimal(data.substr(0, sp));
        // In "12 path=a/b\n" the length 12 counts its own two digits, the blank, eight characters
        // and the newline. The lower bound sp + 3 leaves at least one character and the newline,
        // so rec is not empty when its last byte is read.
        if (!len || *len < sp + 3 || *len > data.size()) return std::unexpected(corrupt("malformed extended header"));
        std::string_view rec = data.substr(sp + 1, *len - sp - 1);
        if (rec.back() != '\n') return std::unexpected(corrupt("malformed extended header"));
        rec.remove_suffix(1);
        std::size_t eq = rec.find('=');
        if (eq == std::string_view::npos || eq == 0) return std::unexpected(corrupt("malformed extended header"));
        std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
        // When a key is repeated, the last record wins. Keys not named here are ignored.
        if (key == "path") {
            p.pax_path = std::string(value);
        } else if (key == "size") {
            p.pax_size = parse_decimal(value);
            if (!p.pax_size) return std::unexpected(corrupt("unreadable size in extended header"));
        } else if (key.starts_with("GNU.sparse.")) {
            // Makes next refuse the file that follows as GNUSparse, whatever its type flag says.
            p.sparse = true;
        }
        data.remove_prefix(*len);
    }
    return {};
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the length: 0xC3 starts two bytes. A continuation byte in
        // this place, such as 0x80, gives 0 and is refused.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // The smallest code point each length may encode, indexed by length. It refuses overlong
        // forms: C0 AF would decode to 0x2F, a slash, which is below 0x80. Surrogates and values
        // above 0x10ffff are refused too.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n;
    }
    return true;
}

// The path for a message: bytes that are not UTF-8 replaced by U+FFFD.
std::string lossy(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n != 0 && i + n <= s.size() && valid_utf8(s.substr(i, n))) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // Only one byte is skipped before trying again, so valid text right after a bad byte
            // is kept.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Stops at the maximum instead of wrapping, so a huge declared size cannot bring the running total
// back below the cap.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Judges the text alone and does not touch the disk. "a/b" and "a/b/" pass; "/a", "a//b", "./a"
// and "a/../b" do not.
bool safe_rel_path(std::string_view text) {
    if (text.empty() || text.front() == '/') return false;
    // A NUL would cut the name short once it is passed as a C string, so the path checked and the
    // path created would differ.
    if (text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
    if (text.size() >= 2 && text[1] == ':') return false;
    // One final slash is allowed, as folder entries carry it. "a//" still fails, since an empty
    // piece remains after the first removal.
    if (text.back() == '/') text.remove_suffix(1);
    while (true) {
        std::size_t slash = text.find('/');
        std::string_view piece = text.substr(0, slash);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        text.remove_prefix(slash + 1);
    }
}

Reader::Reader(ReadFn read, std::uint64_t meta_cap) : read_(std::move(read)), meta_cap_(meta_cap), scratch_(64 * 1024) {}

// Repeats the callback until n bytes have arrived, because it may deliver fewer than asked. False
// means the stream ended before the first byte, which only the caller can judge; an end after some
// bytes is an error. With n at zero it answers true without reading.
std::expected<bool, std::string> Reader::read_exact(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        auto r = read_(std::span<std::uint8_t>(out + got, n - got));
        if (!r) return std::unexpected(r.error());
        if (*r == 0) {
            if (got == 0) return false;
            return std::unexpected(std::string("unexpected end of archive"));
        }
        got += *r;
    }
    return true;
}

// The source can only be read forward, so skipped bytes are read into the scratch buffer and
// dropped.
std::expected<void, std::string> Reader::skip(std::uint64_t n) {
    while (n > 0) {
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch_.size()));
        auto r = read_exact(scratch_.data(), piece);
        if (!r) return std::unexpected(r.error());
        if (!*r) return std::unexpected(std::string("unexpected end of archive"));
        n -= piece;
    }
    return {};
}

std::expected<std::size_t, std::string> Reader::read_data(std::span<std::uint8_t> out) {
    // Zero marks the end of the entry's data, but it is also the answer to an empty buffer, so a
    // copying loop must pass a buffer with room.
    if (remaining_ == 0 || out.empty()) return 0;
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
    auto r = read_exact(out.data(), piece);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(std::string("unexpected end of archive"));
    remaining_ -= piece;
    return piece;
}

std::expected<std::optional<Entry>, std::string> Reader::next() {
    if (ended_) return std::nullopt;
    // Whatever the caller left unread of the last entry is passed over along with its padding;
    // otherwise the next block would be read from the middle of a file.
    if (auto s = skip(remaining_ + padding_); !s) return std::unexpected(corrupt(s.error()));
    remaining_ = padding_ = 0;

    // Lives for one call, so extended records affect the next entry and no later one.
    Pending pending;
    std::uint8_t b[kBlock];
    while (true) {
        auto got = read_exact(b, kBlock);
        // Before the first whole block has been read the fault is reported for the archive,
        // afterwards for an entry.
        if (!got) return std::unexpected(started_ ? corrupt(got.error()) : "corrupt archive: " + got.error());
        if (!*got) {
            return std::unexpected(started_ ? corrupt("unexpected end of archive") : std::string("corrupt archive: no data"));
        }
        started_ = true;

        if (std::all_of(b, b + kBlock, [](std::uint8_t c) { return c == 0; })) {
            if (pending.any) return std::unexpected(corrupt("an extended header is not followed by an entry"));
            // The end: a second zero block, or (as some writers leave it) the end of the stream.
            auto second = read_exact(b, kBlock);
            if (!second) return std::unexpected(corrupt(second.error()));
            if (*second && !std::all_of(b, b + kBlock, [](std::uint8_t c) { return c == 0; })) {
                return std::unexpected(corrupt("a zero block inside the archive"));
            }
            ended_ = true;
            return std::nullopt;
        }
        if (!checksum_ok(b)) return std::unexpected(corrupt("header checksum mismatch"));
        const Magic magic = magic_of(b);
        if (magic == Magic::None) return std::unexpected(corrupt("not a ustar header"));
        const char type = static_cast<char>(b[kTypeOff]);
        // Not judged yet, because a pax size may replace a field that cannot be read.
        const std::optional<std::uint64_t> header_size = parse_number(b + kSizeOff, kSizeLen);

        if (type == 'L' || type == 'K' || type == 'x') {
            if (!header_size) return std::unexpected(corrupt("unreadable size of an extended header"));
            // The cap covers all extended records of the archive together and is tested before
            // memory is reserved. Comparing with the room left avoids a sum that could overflow:
            // with a cap of 1000 and 900 used, a record of 200 exceeds the remaining 100. The
            // minimum keeps the subtraction from going below zero.
            if (*header_size > meta_cap_ - std::min(meta_used_, meta_cap_)) {
                return std::unexpected("archive metadata records exceed the " + std::to_string(meta_cap_) +
                                       "-byte limit — refusing");
            }
            meta_used_ += *header_size;
            std::string data(static_cast<std::size_t>(*header_size), '\0');
            auto r = read_exact(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
            if (!r) return std::unexpected(corrupt(r.error()));
            if (!*r && !data.empty()) return std::unexpected(corrupt("unexpected end of archive"));
            if (auto s = skip((kBlock - *header_size % kBlock) % kBlock); !s) return std::unexpected(corrupt(s.error()));
            pending.any = true;
            if (type == 'L') {
                // Going through a C string drops the terminating NUL that such records carry.
                pending.long_name = std::string(data.c_str());
            } else if (type == 'x') {
                if (auto p = parse_pax(data, pending); !p) return std::unexpected(p.error());
            }
            continue;  // a long link only matters to links, which are refused anyway
        }

        Kind kind;
        if ((type == '0' || type == '\0') && !pending.sparse) {
            kind = Kind::File;
        } else if (type == '5') {
            kind = Kind::Folder;
        } else {
            // A NUL flag is the old form of a regular file and was accepted above. Links, devices
            // and global headers end up here and stop the unpacking.
            std::string name = pending.sparse ? std::string("GNUSparse") : type_name(type);
            return std::unexpected("archive contains a disallowed entry type (" + name + ") — refusing to unpack");
        }

        std::string path;
        // A pax path wins over a long name, and either one over the header, whose name field may
        // hold only a shortened form.
        if (pending.pax_path) {
            path = *pending.pax_path;
        } else if (pending.long_name) {
            path = *pending.long_name;
        } else {
            path = field_text(b + kNameOff, kNameLen);
            // GNU headers use these bytes for other things, so the prefix is read only for the
            // POSIX magic. Prefix "a/b" and name "c.txt" give "a/b/c.txt".
            std::string prefix = magic == Magic::Posix ? field_text(b + kPrefixOff, kPrefixLen) : std::string();
            if (!prefix.empty()) path = prefix + "/" + path;
        }
        // Without this, splitting the path would drop the slash and a file would be created where
        // the name speaks of a folder.
        const bool file_named_as_folder = kind == Kind::File && !path.empty() && path.back() == '/';
        if (!valid_utf8(path) || !safe_rel_path(path) || file_named_as_folder) {
            return std::unexpected("archive entry '" + lossy(path) + "' has an unsafe path");
        }

        const std::optional<std::uint64_t> size = pending.pax_size ? pending.pax_size : header_size;
        if (!size) return std::unexpected(corrupt("unreadable size of '" + path + "'"));
        if (kind == Kind::Folder && *size != 0) {
            return std::unexpected(corrupt("folder '" + path + "' declares " + std::to_string(*size) + " bytes of data"));
        }
        remaining_ = *size;
        // The data is filled up to a whole block: 700 bytes are followed by 324 of padding. The
        // outer remainder turns 512 into 0 when the size is already a multiple.
        padding_ = (kBlock - *size % kBlock) % kBlock;
        // Only the permission bits: the type comes from the type flag alone.
        const std::uint32_t mode = static_cast<std::uint32_t>(parse_number(b + kModeOff, kModeLen).value_or(0) & 07777);
        return Entry{std::move(path), kind, *size, mode};
    }
}

namespace {

// Expects a path that passed safe_rel_path, so no piece is empty, "." or "..". "a/b/" gives "a"
// and "b".
std::vector<std::string> pieces_of(std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string> out;
    while (true) {
        std::size_t slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

struct Unpacker {
    // Borrowed: unpack owns the descriptor and keeps it open longer than this object lives.
    int root;
    const UnpackRules& rules;
    std::set<std::string> folders{""};  // every folder written into, synced at the end
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kCopyPiece);

    bool cancelled() const { return rules.cancel && rules.cancel->load(std::memory_order_acquire); }

    std::string failed(const Entry& e, int err) const {
        if (err == ELOOP) return "archive entry '" + e.path + "' escaped the staging dir";
        return "could not unpack '" + e.path + "': " + sys_error(err);
    }

    // Opens (creating when absent) the folders of `names` below the staging folder, never
    // following a link; answers the innermost.
    std::expected<Fd, std::string> folders_of(const Entry& e, const std::vector<std::string>& names) {
        // A duplicate, so that cur can be replaced on the way down while root stays open for the
        // next entry.
        Fd cur(::dup(root));
        if (!cur.ok()) return std::unexpected(failed(e, errno));
        std::string rel;
        for (const auto& name : names) {
            // An existing name is fine, since entries share folders and may list them again.
            // Whether it really is a folder is decided by the open below, which fails for a file.
            if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(failed(e, errno));
            Fd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.ok()) return std::unexpected(failed(e, errno));
            // Each level is recorded: "a/b/c" adds "a", "a/b" and "a/b/c".
            rel += (rel.empty() ? "" : "/") + name;
            folders.insert(rel);
            cur = std::move(next);
        }
        return cur;
    }

    std::expected<void, std::string> place(const Entry& e, Reader& reader) {
        std::vector<std::string> names = pieces_of(e.path);
        if (e.kind == Kind::Folder) {
            auto f = folders_of(e, names);
            if (!f) return std::unexpected(f.error());
            return {};
        }
        // Copied out before pop_back destroys the last element; the remaining names are the parent
        // folders.
        const std::string leaf = names.back();
        names.pop_back();
        auto dir = folders_of(e, names);
        if (!dir) return std::unexpected(dir.error());
        // O_EXCL: an entry never replaces what an earlier one wrote.
        const mode_t mode = rules.file_mode ? static_cast<mode_t>(rules.file_mode(e) & 07777) : 0666;
        // Created relative to the parent's open descriptor, so the folders above are not looked up
        // again by path. The process umask still applies to mode.
        Fd out(::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!out.ok()) return std::unexpected(failed(e, errno));
        while (true) {
            if (cancelled()) return std::unexpected(rules.cancelled_text);
            auto n = reader.read_data(buf);
            if (!n) return std::unexpected("could not unpack '" + e.path + "': " + n.error());
            if (*n == 0) break;
            if (!write_all(out.get(), std::span<const std::uint8_t>(buf.data(), *n))) return std::unexpected(failed(e, errno));
        }
        // Synced here so that write errors the system has held back surface while the entry's name
        // is at hand; the name itself becomes durable only with sync_folders.
        if (::fsync(out.get()) != 0) return std::unexpected(failed(e, errno));
        if (out.close() != 0) return std::unexpected(failed(e, errno));
        return {};
    }

    std::expected<void, std::string> sync_folders() {
        // Syncing a folder makes the names inside it durable. The set holds each folder once, so
        // it is synced once however many files it received; the empty name stands for the staging
        // folder itself.
        for (const auto& rel : folders) {
            Fd d(rel.empty() ? ::dup(root) : ::openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!d.ok() || ::fsync(d.get()) != 0) return std::unexpected("could not sync '" + rel + "': " + sys_error(errno));
        }
        return {};
    }
};

}  // namespace

// The staging folder must already exist and may not itself be a link.
std::expected<void, std::string> unpack(const ReadFn& read, const std::filesystem::path& staging,
                                        const UnpackRules& rules) {
    Fd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.ok()) return std::unexpected("could not open " + staging.string() + ": " + sys_error(errno));
    Unpacker u{root.get(), rules};
    Reader reader(read, rules.meta_cap);
    std::uint64_t total = 0;
    while (true) {
        if (u.cancelled()) return std::unexpected(rules.cancelled_text);
        auto next = reader.next();
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        const Entry& e = **next;
        if (rules.refuse) {
            // The caller's refusal comes before anything of this entry is created, and its text is
            // passed on unchanged.
            if (auto why = rules.refuse(e)) return std::unexpected(*why);
        }
        total = add_saturating(total, e.size);
        // Uses the declared size, before the entry is written: with a cap of 1000, a file of 600
        // is unpacked and a following one of 500 is refused without being created. A total equal
        // to the cap passes.
        if (total > rules.size_cap) {
            return std::unexpected("archive unpacks past the declared size cap (" + std::to_string(rules.size_cap) +
                                   " bytes) — refusing");
        }
        if (auto placed = u.place(e, reader); !placed) return placed;
    }
    return u.sync_folders();
}

}  // namespace feed::tar
