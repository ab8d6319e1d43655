// Names people give collections and favourite folders, as the service keeps
// them: control characters and the bidirectional embeddings, overrides and
// isolates (which would turn the text around it, in the sidebar or anywhere
// it is shown) are taken out, tabs and line breaks become spaces, and the
// ends are trimmed. Bytes that are not UTF-8 stay as they are.
#pragma once
#include <string>

namespace sidecar {

std::string clean_display_name(const std::string& raw);

// Characters, not bytes: what the 120-character limits count.
size_t utf8_length(const std::string& s);

}  // namespace sidecar
