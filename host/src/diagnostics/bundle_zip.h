// The ZIP writer of the diagnostics bundle. Every entry gets the same fixed form so two bundles of
// the same logs are byte-comparable and no local time or file mode leaks: deflate at level 6,
// dated 1980-01-01 00:00:00, a regular Unix file with mode 0644, no comment, no ZIP64.
//
// The archive is built in the file given to create() (the export's ".partial" file) and only
// there: libzip writes a temporary file beside it and renames it over that file when finish()
// succeeds, so the export's final destination is never touched here.
#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

struct zip;

namespace diagnostics::bundle {

class ZipWriter {
public:
    // Creates or truncates the file (mode 0600) and opens an empty archive over
    // it. The error is the system's or libzip's text.
    static std::expected<ZipWriter, std::string> create(const std::filesystem::path& path);

    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) = delete;
    ~ZipWriter();  // an unfinished archive is discarded; the file stays as create() left it

    // Adds the next entry. The error is libzip's text.
    std::expected<void, std::string> add(const std::string& name, std::string content);
    // Compresses and writes every entry and the central directory.
    std::expected<void, std::string> finish();

private:
    explicit ZipWriter(zip* archive) : archive_(archive) {}

    zip* archive_ = nullptr;
    // Entry contents stay here until finish(): libzip reads them only then. A deque never moves
    // its elements, so the buffers libzip points at stay put.
    std::deque<std::string> contents_;
};

}  // namespace diagnostics::bundle
