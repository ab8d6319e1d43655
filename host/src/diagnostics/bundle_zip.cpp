/*
 * Writes a ZIP archive through libzip with fixed entry attributes. The order is create, add for
 * each entry, then finish; add only queues data, and finish does the compressing and writing. A
 * writer destroyed before finish discards what was queued.
 */
#include "diagnostics/bundle_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <zip.h>

namespace diagnostics::bundle {

namespace {

constexpr zip_uint16_t kDosTime = 0;                         // 00:00:00
// Years since 1980, month and day, from the high bits down: 0, 1 and 1 give 33.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;   // 1980-01-01
// Shifted left by 16 when set, because ZIP keeps the Unix mode in the upper half of the external
// attributes.
constexpr zip_uint32_t kUnixMode = 0100644;                  // regular file, rw-r--r--
constexpr zip_int32_t kDeflateLevel = 6;

std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

std::expected<ZipWriter, std::string> ZipWriter::create(const std::filesystem::path& path) {
    // The bundle carries the user's logs: private, also when it replaces a file that was not. The
    // archive library writes its replacement with the mode of the file it finds here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // The mode given to open counts only for a newly created file, so an existing one is narrowed
    // here.
    if (::fchmod(fd, 0600) != 0) {
        // Taken before close, which may change errno.
        std::string error = std::strerror(errno);
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    ::close(fd);
    int code = 0;
    zip* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        // Copied before zip_error_fini, which frees the text.
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(text));
    }
    return ZipWriter(archive);
}

// The null left behind keeps the moved-from destructor from discarding the archive. Moving a deque
// leaves its elements in place, so libzip's pointers stay good.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), contents_(std::move(other.contents_)) {}

ZipWriter::~ZipWriter() {
    if (archive_ != nullptr) zip_discard(archive_);
}

std::expected<void, std::string> ZipWriter::add(const std::string& name, std::string content) {
    const std::string& data = contents_.emplace_back(std::move(content));
    // The final 0 tells libzip not to free the buffer; contents_ owns it.
    zip_source_t* source = zip_source_buffer(archive_, data.data(), data.size(), 0);
    if (source == nullptr) return std::unexpected(std::string(zip_strerror(archive_)));
    zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // libzip takes over the source only when zip_file_add succeeds.
        zip_source_free(source);
        return std::unexpected(std::string(zip_strerror(archive_)));
    }
    auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(archive_, at, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX, kUnixMode << 16) != 0) {
        return std::unexpected(std::string(zip_strerror(archive_)));
    }
    return {};
}

std::expected<void, std::string> ZipWriter::finish() {
    // A failed zip_close leaves the archive open, so archive_ stays set for the error text and the
    // destructor.
    if (zip_close(archive_) != 0) return std::unexpected(std::string(zip_strerror(archive_)));
    // libzip has freed the archive; null stops the destructor from touching it again.
    archive_ = nullptr;
    contents_.clear();
    return {};
}

}  // namespace diagnostics::bundle
