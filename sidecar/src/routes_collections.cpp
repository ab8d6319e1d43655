// /collections*: nested collections of files and folders.
#include "favorites.h"
#include "http_reply.h"
#include "http_request.h"
#include "library_admin.h"
#include "routes.h"

#include <httplib.h>

#include <optional>

namespace sidecar {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

// Creates a collection and answers with its id, its name as create_collection returned it, and its
// parent. A `parent_id` that is absent or null leaves `parent` empty and comes back as null in the
// reply.
void post_collection(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  // contains() is asked first because operator[] on a missing key would insert it, and the type is
  // checked before get<std::string>(), which throws on any other type.
  if (!body->contains("name") || !(*body)["name"].is_string()) return fail(res, {400, "collection_name_invalid"});
  std::optional<int64_t> parent;
  if (body->contains("parent_id") && !(*body)["parent_id"].is_null()) {
    auto p = int_field(*body, "parent_id");
    if (!p) return fail(res, p.error());
    parent = *p;
  }
  auto made = create_collection(cx.lib.store().db(), (*body)["name"].get<std::string>(), parent);
  if (!made) return fail(res, made.error());
  envelope_ok(res, {{"collection",
                     {{"id", made->id}, {"name", made->name}, {"parent_id", parent ? json(*parent) : json(nullptr)}}}});
}

void post_rename(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto id = int_field(*body, "id");
  if (!id) return fail(res, id.error());
  if (!body->contains("name") || !(*body)["name"].is_string()) return fail(res, {400, "collection_name_invalid"});
  if (auto r = rename_collection(cx.lib.store().db(), *id, (*body)["name"].get<std::string>()); !r)
    return fail(res, r.error());
  envelope_ok(res, json::object());
}

// The reply's content is whatever delete_collection returns, so its shape is decided there and not
// here.
void delete_one(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto id = int_field(*body, "id");
  if (!id) return fail(res, id.error());
  auto children = str_field(*body, "children", false);
  if (!children) return fail(res, children.error());
  auto r = delete_collection(cx.lib.store().db(), *id, *children);
  if (!r) return fail(res, r.error());
  envelope_ok(res, *r);
}

// Serves both adding and removing, chosen by `add`. The whole body is read and every library root
// looked up before the database call, so a malformed entry late in a list refuses the request with
// nothing changed. Either list may be absent or null and then counts as empty.
void change_items(const RouteContext& cx, const Request& req, Response& res, bool add) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto id = int_field(*body, "collection_id");
  if (!id) return fail(res, id.error());
  CollectionItems it;
  if (body->contains("files") && !(*body)["files"].is_null()) {
    // A range-for over a JSON object would walk its values without complaint, so the list type is
    // checked before the loop.
    if (!(*body)["files"].is_array()) return fail(res, invalid_request("files must be a list"));
    for (const auto& f : (*body)["files"]) {
      if (!f.is_string()) return fail(res, invalid_request("files must be file paths"));
      it.files.push_back(f.get<std::string>());
    }
  }
  if (body->contains("folders") && !(*body)["folders"].is_null()) {
    if (!(*body)["folders"].is_array()) return fail(res, invalid_request("folders must be a list"));
    for (const auto& f : (*body)["folders"]) {
      if (!f.is_object() || !f.contains("library_root") || !f["library_root"].is_string())
        return fail(res, invalid_request("folders need a library_root"));
      std::string folder = f.contains("folder_path") && f["folder_path"].is_string() ? f["folder_path"].get<std::string>() : "";
      it.folders.emplace_back(f["library_root"].get<std::string>(), folder);
    }
  }
  auto& db = cx.lib.store().db();
  // One named root can stand for several library roots, and each of them gets its own pair with
  // the same folder. The pairs gather in a separate vector because it.folders is being iterated.
  std::vector<std::pair<std::string, std::string>> folders;
  for (const auto& [root, folder] : it.folders) {
    auto roots = library_roots_named(cx.lib.config(), root, add);
    if (!roots) return fail(res, roots.error());
    for (const auto& named : *roots) folders.emplace_back(named, folder);
  }
  // Taken before the expanded list replaces the named one, so the reply counts what the client
  // sent: one folder whose root stands for two libraries makes two pairs but answers "folders": 1.
  const size_t named_folders = it.folders.size();
  it.folders = std::move(folders);
  auto r = add ? add_collection_items(db, *id, it) : remove_collection_items(db, *id, it);
  if (!r) return fail(res, r.error());
  envelope_ok(res, {{"files", it.files.size()}, {"folders", named_folders}});
}

// The item routes share a path and differ by method. Their lambdas capture nothing, which lets
// them convert to the plain function pointer in Route while fixing the `add` flag.
const Route kRoutes[] = {
    {Method::Post, "/collections", post_collection},
    {Method::Post, "/collections/rename", post_rename},
    {Method::Delete, "/collections", delete_one},
    {Method::Post, "/collections/items",
     [](const RouteContext& cx, const Request& q, Response& r) { change_items(cx, q, r, true); }},
    {Method::Delete, "/collections/items",
     [](const RouteContext& cx, const Request& q, Response& r) { change_items(cx, q, r, false); }},
};

}  // namespace

// The span points into the static table, so it stays valid after the call returns.
std::span<const Route> collection_routes() { return kRoutes; }

}  // namespace sidecar
