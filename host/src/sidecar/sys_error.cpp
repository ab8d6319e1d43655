/*
 * Turns an errno value into a fixed kind name, the system's own message and a one-line debug form.
 * debug() is assembled from kind() and text(), so a change to either shows up there too. Nothing
 * here reads the global errno: the caller must have saved it in code right after the failing call.
 */
#include "sidecar/sys_error.h"

#include <cerrno>
#include <cstring>

namespace sidecar {

// The views point at string literals and stay valid for the life of the program. Two numbers may
// share a name, as EACCES and EPERM do, so a name cannot be turned back into its number.
std::string_view error_kind_name(int code) {
    switch (code) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case ENETDOWN: return "NetworkDown";
        case EPIPE: return "BrokenPipe";
        case EEXIST: return "AlreadyExists";
        // On Linux EWOULDBLOCK has the same value as EAGAIN and lands here too; a case of its own
        // would be a duplicate label.
        case EAGAIN: return "WouldBlock";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case ELOOP: return "FilesystemLoop";
        case ESTALE: return "StaleNetworkFileHandle";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case ENOSPC: return "StorageFull";
        case ESPIPE: return "NotSeekable";
        case EDQUOT: return "QuotaExceeded";
        case EFBIG: return "FileTooLarge";
        case EBUSY: return "ResourceBusy";
        case ETXTBSY: return "ExecutableFileBusy";
        case EDEADLK: return "Deadlock";
        case EXDEV: return "CrossesDevices";
        case EMLINK: return "TooManyLinks";
        case ENAMETOOLONG: return "InvalidFilename";
        case E2BIG: return "ArgumentListTooLong";
        case EINTR: return "Interrupted";
        case ENOSYS: return "Unsupported";
        case ENOMEM: return "OutOfMemory";
        default: return "Uncategorized";
    }
}

std::string_view SysError::kind() const { return error_kind_name(code); }

std::string SysError::text() const {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    // Copied into a string before returning, because msg may point into the local buffer.
    return msg ? std::string(msg) : std::string("unknown error");
}

std::string SysError::debug() const {
    std::string out = "Os { code: " + std::to_string(code) + ", kind: " + std::string(kind()) +
                      ", message: \"";
    // Only quotes and backslashes are escaped, so a message a"b appears as a\"b; other characters
    // pass through unchanged.
    for (char c : text()) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out += "\" }";
    return out;
}

}  // namespace sidecar
