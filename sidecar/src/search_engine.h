// Browse, keyword search (FTS5), sound similarity and the hybrid of both.
#pragma once
#include "file_query.h"
#include "library_service.h"
#include "query_text.h"
#include "service_error.h"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

// {files, total}
std::expected<nlohmann::json, ServiceError> browse_files(LibraryService& lib, const FileQuery& q, int64_t limit,
                                                         int64_t offset);

// Why a search needing the sound model cannot run now: "model_loading" while the model is read
// (the page asks again), "model_unavailable" when it is missing (it never arrives on its own).
std::optional<ServiceError> sound_model_absent(const LibraryService& lib);

// mode: "metadata", "semantic" or "hybrid"; alpha weighs the sound side.
std::expected<nlohmann::json, ServiceError> search_text(LibraryService& lib, const FileQuery& q, const std::string& text,
                                                        const std::string& mode, double alpha);

// Ranks by similarity to the example descriptor; `exclude_id` leaves the example itself out.
std::expected<nlohmann::json, ServiceError> search_by_descriptor(LibraryService& lib, const FileQuery& q,
                                                                 const std::vector<float>& example,
                                                                 int64_t exclude_id);

// Field names ("file_name", "folder", "description", "info") holding a word
// that starts with one of the query words.
std::vector<std::string> matched_fields(const KeywordFields& fields, const std::vector<std::string>& words);

}  // namespace sidecar
