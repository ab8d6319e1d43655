// System errors as values: the errno of a failed call together with its kind name and text, as
// they appear in records ("NotFound", "PermissionDenied") and console lines.
#pragma once

#include <string>
#include <string_view>

namespace sidecar {

struct SysError {
    int code = 0;  // errno

    // The platform's classification of the error number ("NotFound", "PermissionDenied", ...).
    std::string_view kind() const;
    // The system's message for the error number.
    std::string text() const;
    // "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"
    std::string debug() const;
};

// The kind name for an errno value; "Uncategorized" for numbers without a class of their own.
std::string_view error_kind_name(int code);

}  // namespace sidecar
