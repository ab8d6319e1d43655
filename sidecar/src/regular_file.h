// Opening the sound files the service reads (library files, uploads, example
// paths) so that no open or read can wait for good: anyone who can write into
// a shared sample folder can put a named pipe or a link to a device where a
// sound file was listed, and a plain open() of a pipe waits for a writer.
// Files are opened without blocking and kept only when they are regular files.
#pragma once
#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <string>

namespace sidecar {

// The flags every sound file is opened with: an open that never waits (a pipe
// without a writer, a device), and never makes a terminal ours.
inline constexpr int kOpenForReading = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Why a file of this mode is not read ("not a regular file (a named pipe)"); empty for a regular file.
std::string non_regular_reason(mode_t mode);

// The descriptor of `path` opened for reading, in blocking mode again, when it is a regular file;
// otherwise the reason ("cannot open: <system text>" or non_regular_reason). The caller closes it.
std::expected<int, std::string> open_regular_file(const std::string& path);

}  // namespace sidecar
