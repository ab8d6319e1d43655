// /favorites*: favourite files, favourite folders with their display names,
// and files excluded from favourite folders.
#include "favorites.h"
#include "file_query.h"
#include "http_reply.h"
#include "http_request.h"
#include "library_admin.h"
#include "routes.h"

#include <httplib.h>

namespace sidecar {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

void get_favorites(const RouteContext& cx, const Request&, Response& res) {
  auto all = favorites_json(cx.lib.store().db());
  if (!all) return fail(res, all.error());
  envelope_ok(res, *all);
}

// Marks or unmarks one file. Storage works by path, so an id is first turned into the path of its
// record, and the reply gives that path back to a client that sent only the id.
void set_file(const RouteContext& cx, const Request& req, Response& res, bool on) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  // The file by its id, or by its path.
  std::expected<std::string, ServiceError> path = std::unexpected(invalid_request("file_path is required"));
  // The id counts only when the body has no `file_path` key; with both present the path wins and
  // the id is not looked at.
  if (body->contains("file_id") && !body->contains("file_path")) {
    auto id = int_field(*body, "file_id");
    if (!id) return fail(res, id.error());
    // Two layers are checked in turn: an outer failure means the store could not be read, while an
    // empty inner value means it was read and holds no such id, which is a 404.
    auto rec = cx.lib.store().file_by_id(*id);
    if (!rec) return fail(res, storage_failure(rec.error()));
    if (!*rec) return fail(res, {404, "unknown_file: " + std::to_string(*id)});
    path = (*rec)->file_path;
  } else {
    path = str_field(*body, "file_path");
  }
  if (!path) return fail(res, path.error());
  if (auto r = set_favorite_file(cx.lib.store().db(), *path, on); !r) return fail(res, r.error());
  envelope_ok(res, {{"file_path", *path}, {"favorite", on}});
}

struct FolderRef {
  std::string root, folder;  // folder "" is the whole library
};

// Shared by the folder handlers so that switching a favourite and naming it read the same two
// fields in the same way; the first field error is passed on unchanged.
std::expected<FolderRef, ServiceError> folder_ref(const json& body) {
  auto root = str_field(body, "library_root");
  if (!root) return std::unexpected(root.error());
  auto folder = str_field(body, "folder_path", false);
  if (!folder) return std::unexpected(folder.error());
  return FolderRef{*root, *folder};
}

// Applies the change under each library root that the given root stands for, in order. The first
// failure ends the loop and becomes the reply.
void set_folder(const RouteContext& cx, const Request& req, Response& res, bool on) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto f = folder_ref(*body);
  if (!f) return fail(res, f.error());
  auto roots = library_roots_named(cx.lib.config(), f->root, on);
  if (!roots) return fail(res, roots.error());
  for (const auto& root : *roots)
    if (auto r = set_favorite_folder(cx.lib.store().db(), root, f->folder, on); !r) return fail(res, r.error());
  // The reply carries the first root found and the folder in normalized form, which can both
  // differ from the text the client sent. front() relies on a successful lookup giving at least
  // one root.
  envelope_ok(res, {{"library_root", roots->front()}, {"folder_path", normalize_folder_path(f->folder)}, {"favorite", on}});
}

// Sets the display name of one favourite folder. Unlike set_folder, which acts on every root, this
// tries the roots in turn and stops once one of them has taken the name.
void post_folder_name(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto f = folder_ref(*body);
  if (!f) return fail(res, f.error());
  auto name = str_field(*body, "display_name", false);
  if (!name) return fail(res, name.error());
  auto roots = library_roots_named(cx.lib.config(), f->root, false);
  if (!roots) return fail(res, roots.error());
  // The folder under the library the root names, else under the root as written.
  std::expected<void, ServiceError> renamed;
  // Only a 404 moves on to the next root; success or any other error stops the loop. With two
  // roots, a 404 from the first and success from the second ends as success, while a 404 from both
  // leaves the last one to be reported.
  for (const auto& root : *roots)
    if ((renamed = rename_favorite_folder(cx.lib.store().db(), root, f->folder, *name)) || renamed.error().status != 404) break;
  if (!renamed) return fail(res, renamed.error());
  envelope_ok(res, json::object());
}

// Puts a file on a favourite folder's exclusion list or takes it off, by library root and relative
// path. Both fields are read before any root is looked up, and the change is then repeated for
// each root found.
void set_exclusion(const RouteContext& cx, const Request& req, Response& res, bool on) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto root = str_field(*body, "library_root");
  if (!root) return fail(res, root.error());
  auto rel = str_field(*body, "relative_path");
  if (!rel) return fail(res, rel.error());
  auto roots = library_roots_named(cx.lib.config(), *root, on);
  if (!roots) return fail(res, roots.error());
  for (const auto& named : *roots)
    if (auto r = set_favorite_exclusion(cx.lib.store().db(), named, *rel, on); !r) return fail(res, r.error());
  envelope_ok(res, json::object());
}

// Each POST and DELETE pair shares one handler, with the lambda supplying `on`: POST passes true
// and DELETE false. A new pair must keep its lambdas free of captures, since Route stores plain
// function pointers.
const Route kRoutes[] = {
    {Method::Get, "/favorites", get_favorites},
    {Method::Post, "/favorites",
     [](const RouteContext& cx, const Request& q, Response& r) { set_file(cx, q, r, true); }},
    {Method::Delete, "/favorites",
     [](const RouteContext& cx, const Request& q, Response& r) { set_file(cx, q, r, false); }},
    {Method::Post, "/favorites/folder",
     [](const RouteContext& cx, const Request& q, Response& r) { set_folder(cx, q, r, true); }},
    {Method::Delete, "/favorites/folder",
     [](const RouteContext& cx, const Request& q, Response& r) { set_folder(cx, q, r, false); }},
    {Method::Post, "/favorites/folder/name", post_folder_name},
    {Method::Post, "/favorites/exclusion",
     [](const RouteContext& cx, const Request& q, Response& r) { set_exclusion(cx, q, r, true); }},
    {Method::Delete, "/favorites/exclusion",
     [](const RouteContext& cx, const Request& q, Response& r) { set_exclusion(cx, q, r, false); }},
};

}  // namespace

std::span<const Route> favorite_routes() { return kRoutes; }

}  // namespace sidecar
