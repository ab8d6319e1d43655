#include "search_engine.h"

#include "sound_vocabulary.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace sidecar {
namespace {

using nlohmann::json;

std::expected<SqlWhere, ServiceError> where_for(LibraryService& lib, const FileQuery& q) {
  std::vector<int64_t> coll;
  if (q.favorites_only && q.collection_id) {
    auto subtree = collection_subtree(lib.store().db(), *q.collection_id);
    if (!subtree) return std::unexpected(storage_failure(subtree.error()));
    if (subtree->empty()) return std::unexpected(ServiceError{404, "collection_not_found"});
    coll = std::move(*subtree);
  }
  return build_file_where(q, lib.roots_left_out(), coll);
}

std::expected<std::vector<int64_t>, ServiceError> allowed_ids(LibraryService& lib, const FileQuery& q) {
  auto w = where_for(lib, q);
  if (!w) return std::unexpected(w.error());
  std::vector<int64_t> ids;
  auto r = lib.store().db().query("SELECT f.id FROM files f WHERE " + w->sql, w->params,
                                  [&](const SqlRow& row) { ids.push_back(row.i64(0)); });
  if (!r) return std::unexpected(storage_failure(r.error()));
  return ids;
}

struct Scored {
  int64_t id;
  double score;
  double semantic;
  bool named = false;  // its file name is the one the query typed: it leads
};

std::expected<json, ServiceError> reply_rows(LibraryService& lib, const FileQuery& q, std::vector<Scored> scored,
                                            const std::vector<std::string>& words) {
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.named != b.named ? a.named : a.score > b.score;
  });
  if (int64_t(scored.size()) > q.top_k) scored.resize(size_t(q.top_k));
  if (q.shuffle && !q.ids_only)
    std::sort(scored.begin(), scored.end(),
              [&](const Scored& a, const Scored& b) { return shuffle_key(a.id, q.seed) < shuffle_key(b.id, q.seed); });
  json out = json::array();
  if (q.ids_only) {
    for (const auto& s : scored) out.push_back(s.id);
    return out;
  }
  std::vector<int64_t> ids;
  for (const auto& s : scored) ids.push_back(s.id);
  auto files = lib.store().files_by_ids(ids);
  if (!files) return std::unexpected(storage_failure(files.error()));
  std::unordered_map<int64_t, const FileRecord*> by_id;
  for (const auto& f : *files) by_id[f.id] = &f;
  for (const auto& s : scored) {
    auto it = by_id.find(s.id);
    if (it == by_id.end()) continue;
    json row = file_row_json(*it->second);
    row["semantic_score"] = s.semantic;
    row["score"] = s.score;
    if (!words.empty()) row["matched_fields"] = matched_fields(keyword_fields(*it->second), words);
    out.push_back(row);
  }
  return out;
}

// One excluded word or phrase as a keyword match: the words in a row, the last
// one as a prefix, like the words of the query itself.
std::string fts_phrase(const std::vector<std::string>& words) {
  std::string e;
  for (const auto& w : words) e += (e.empty() ? "" : " ") + w;
  return "\"" + e + "\"*";
}

// Files in scope whose own name is `name`, in any case as the keyword table
// matches; a name copied from a file manager finds its file even where its words
// are cut otherwise than the query's ("doorSlam.wav").
std::expected<std::vector<int64_t>, ServiceError> files_named(LibraryService& lib, const SqlWhere& w,
                                                              const std::string& name) {
  std::string escaped;
  for (char c : name) {
    if (c == '%' || c == '_' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  std::vector<SqlValue> params = {escaped, "%/" + escaped};
  params.insert(params.end(), w.params.begin(), w.params.end());
  std::vector<int64_t> ids;
  auto r = lib.store().db().query(
      "SELECT f.id FROM files f WHERE (f.relative_path LIKE ? ESCAPE '\\' OR f.relative_path LIKE ? ESCAPE '\\') AND " +
          w.sql,
      params, [&](const SqlRow& row) { ids.push_back(row.i64(0)); });
  if (!r) return std::unexpected(storage_failure(r.error()));
  return ids;
}

// Ids among `ids` that the scope lets through.
std::expected<std::unordered_set<int64_t>, ServiceError> allowed_among(LibraryService& lib, const SqlWhere& w,
                                                                      const std::vector<int64_t>& ids) {
  std::unordered_set<int64_t> out;
  for (size_t start = 0; start < ids.size(); start += 500) {
    std::string list;
    for (size_t i = start; i < ids.size() && i < start + 500; ++i) list += (list.empty() ? "" : ",") + std::to_string(ids[i]);
    auto r = lib.store().db().query("SELECT f.id FROM files f WHERE f.id IN (" + list + ") AND " + w.sql, w.params,
                                    [&](const SqlRow& row) { out.insert(row.i64(0)); });
    if (!r) return std::unexpected(storage_failure(r.error()));
  }
  return out;
}

// The best `k` rows by score inside the query's scope, best first. The best
// few rows are checked against the scope first, which settles the usual case
// (a whole library) with one small query; when too few of them are in scope
// the whole scope is read and ranked.
std::expected<std::vector<RankedRow>, ServiceError> top_in_scope(LibraryService& lib, const FileQuery& q,
                                                                const DescriptorMatrix& m,
                                                                const std::vector<float>& scores, size_t k,
                                                                int64_t exclude_id) {
  auto w = where_for(lib, q);
  if (!w) return std::unexpected(w.error());
  auto not_excluded = [&](size_t row) { return m.id_at(row) != exclude_id; };
  const size_t probe = std::max<size_t>(4 * k, 200);
  auto candidates = top_rows(scores, m, probe, not_excluded);
  std::vector<int64_t> ids;
  for (const auto& c : candidates) ids.push_back(c.id);
  auto allowed = allowed_among(lib, *w, ids);
  if (!allowed) return std::unexpected(allowed.error());
  std::vector<RankedRow> out;
  for (const auto& c : candidates)
    if (out.size() < k && allowed->count(c.id)) out.push_back(c);
  if (out.size() == k || candidates.size() < probe) return out;
  auto scope = allowed_ids(lib, q);
  if (!scope) return std::unexpected(scope.error());
  std::unordered_set<int64_t> in_scope(scope->begin(), scope->end());
  return top_rows(scores, m, k, [&](size_t row) { return not_excluded(row) && in_scope.count(m.id_at(row)); });
}

// What a text query sounds like, as one likeness per matrix row: the mean of
// its parts. A part is a query term the sound vocabulary or the library's
// names know (its best prototype, less its best rival of the same group), a
// loudness word (the row's loudness against the other sounding rows'), a
// silence word (silent rows 1, the others -1), or the keyword matches
// themselves (their mean descriptor). A silent row is -1 in every part but
// silence: it is like no sound. Empty when nothing is known.
std::vector<float> sound_likeness(const DescriptorModel& model, const SoundIndex& s, const std::vector<QueryTerm>& terms,
                                  const std::vector<int64_t>& keyword_matches) {
  const auto& m = s.matrix;
  const size_t n = m.rows(), d = m.dims();
  std::vector<float> total(n, 0.0f), part, dots;
  size_t parts = 0;
  auto add = [&](const std::vector<float>& p) {
    for (size_t r = 0; r < n; ++r) total[r] += p[r];
    ++parts;
  };
  for (const auto& t : terms) {
    if (model.silence_words.count(t.canonical)) {
      part.assign(n, -1.0f);
      for (size_t r = 0; r < n; ++r)
        if (m.silent_at(r)) part[r] = 1.0f;
      add(part);
      continue;
    }
    auto lw = model.loudness_words.find(t.canonical);
    if (lw != model.loudness_words.end()) {
      // "quiet" asks for quiet sounds: silence is left out of the comparison and of the answer.
      double mean = 0, sq = 0;
      size_t sounding = 0;
      for (size_t r = 0; r < n; ++r)
        if (!m.silent_at(r)) {
          mean += m.loudness_at(r);
          ++sounding;
        }
      mean /= double(std::max<size_t>(1, sounding));
      for (size_t r = 0; r < n; ++r)
        if (!m.silent_at(r)) sq += (m.loudness_at(r) - mean) * (m.loudness_at(r) - mean);
      const double sd = std::max(1.0, std::sqrt(sq / double(std::max<size_t>(1, sounding))));
      part.assign(n, -1.0f);
      for (size_t r = 0; r < n; ++r)
        if (!m.silent_at(r))
          part[r] = float(std::clamp(lw->second * (m.loudness_at(r) - mean) / (3 * sd), -1.0, 1.0));
      add(part);
      continue;
    }
    auto wi = std::find(s.words.begin(), s.words.end(), t.canonical);
    auto taught = s.name_words.find(t.canonical);
    const bool in_vocabulary = wi != s.words.end(), in_names = taught != s.name_words.end();
    if (!in_vocabulary && !in_names) continue;
    part.assign(n, -1.0f);
    if (in_vocabulary) {
      const size_t w = size_t(wi - s.words.begin());
      for (size_t r = 0; r < n; ++r) part[r] = m.word_score(r, w);
    }
    if (in_names)
      for (const auto& p : taught->second) {
        if (p.size() != d) continue;
        m.likeness_all(p.data(), dots);
        for (size_t r = 0; r < n; ++r) part[r] = std::max(part[r], dots[r]);
      }
    if (in_vocabulary) {
      // A file more like another word of the group (a snare for "kick") is a weaker match.
      const auto& group = model.words.at(t.canonical).group;
      std::vector<size_t> rivals;
      for (size_t w = 0; w < s.words.size(); ++w)
        if (s.words[w] != t.canonical && !group.empty()) {
          auto it = model.words.find(s.words[w]);
          if (it != model.words.end() && it->second.group == group) rivals.push_back(w);
        }
      if (!rivals.empty())
        for (size_t r = 0; r < n; ++r) {
          float best = -1;
          for (size_t w : rivals) best = std::max(best, m.word_score(r, w));
          part[r] -= float(model.rival_weight) * std::max(0.0f, best);
        }
    }
    add(part);
  }
  std::vector<float> centre(d, 0.0f);
  size_t used = 0;
  for (size_t i = 0; i < keyword_matches.size() && used < 20; ++i) {
    auto row = m.row_of(keyword_matches[i]);
    if (!row) continue;
    const float* v = m.row(*row);
    for (size_t k = 0; k < d; ++k) centre[k] += v[k];
    ++used;
  }
  if (used) {
    normalise(centre);
    m.likeness_all(centre.data(), part);
    add(part);
  }
  if (!parts) return {};
  for (auto& x : total) x /= float(parts);
  return total;
}


}  // namespace

std::vector<std::string> matched_fields(const KeywordFields& k, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  auto hit = [&](const std::string& field) {
    auto fw = query_words(field);
    for (const auto& q : words)
      for (const auto& w : fw)
        if (w.rfind(q, 0) == 0) return true;
    return false;
  };
  if (hit(k.file_name)) out.push_back("file_name");
  if (hit(k.folder)) out.push_back("folder");
  if (hit(k.description)) out.push_back("description");
  if (hit(k.info)) out.push_back("info");
  return out;
}

std::expected<json, ServiceError> browse_files(LibraryService& lib, const FileQuery& q, int64_t limit, int64_t offset) {
  auto w = where_for(lib, q);
  if (!w) return std::unexpected(w.error());
  auto& db = lib.store().db();
  auto total = db.scalar("SELECT count(*) FROM files f WHERE " + w->sql, w->params);
  if (!total) return std::unexpected(storage_failure(total.error()));
  json files = json::array();
  if (q.shuffle) {
    std::vector<int64_t> ids;
    auto r = db.query("SELECT f.id FROM files f WHERE " + w->sql, w->params,
                      [&](const SqlRow& row) { ids.push_back(row.i64(0)); });
    if (!r) return std::unexpected(storage_failure(r.error()));
    std::sort(ids.begin(), ids.end(),
              [&](int64_t a, int64_t b) { return shuffle_key(a, q.seed) < shuffle_key(b, q.seed); });
    std::vector<int64_t> page;
    for (int64_t i = offset; i < int64_t(ids.size()) && i < offset + limit; ++i) page.push_back(ids[size_t(i)]);
    auto rows = lib.store().files_by_ids(page);
    if (!rows) return std::unexpected(storage_failure(rows.error()));
    for (const auto& f : *rows) files.push_back(file_row_json(f));
  } else {
    auto params = w->params;
    params.push_back(limit);
    params.push_back(offset);
    auto r = db.query(std::string("SELECT ") + kFileColumns + " FROM files f WHERE " + w->sql +
                          " ORDER BY f.library_root, f.relative_path LIMIT ? OFFSET ?",
                      params, [&](const SqlRow& row) { files.push_back(file_row_json(read_file_row(row))); });
    if (!r) return std::unexpected(storage_failure(r.error()));
  }
  return json{{"files", files}, {"total", *total}};
}

std::optional<ServiceError> sound_model_absent(const LibraryService& lib) {
  if (lib.model_ready()) return std::nullopt;
  return ServiceError{503, lib.model_loading() ? "model_loading" : "model_unavailable"};
}

std::expected<json, ServiceError> search_text(LibraryService& lib, const FileQuery& q, const std::string& text,
                                             const std::string& mode, double alpha) {
  if (mode != "metadata" && mode != "semantic" && mode != "hybrid")
    return std::unexpected(ServiceError{400, "invalid_request: mode must be metadata, semantic or hybrid"});
  if (alpha < 0 || alpha > 1) return std::unexpected(ServiceError{400, "invalid_request: alpha must lie from 0 to 1"});
  if (auto too_big = oversized_query(text)) return std::unexpected(invalid_request(*too_big));
  if (mode != "metadata") {
    // A blend answers from its keywords while the models are missing; a sound-only search,
    // and any search while the model loads, says why not.
    if (auto absent = sound_model_absent(lib); absent && (mode == "semantic" || absent->code == "model_loading"))
      return std::unexpected(*absent);
  }
  const auto model = lib.model_ready() ? lib.model() : nullptr;
  const ParsedQuery parsed = parse_query_exclusions(text);
  const auto terms = read_query_terms(query_words(parsed.positive), model.get());
  // Each excluded part once: a repeated one would only repeat its keyword match.
  std::vector<std::vector<QueryTerm>> excluded_terms;
  std::set<std::vector<std::string>> excluded_seen;
  for (const auto& e : parsed.exclusions) {
    auto words = query_words(e);
    if (!excluded_seen.insert(words).second) continue;
    if (auto et = read_query_terms(words, model.get()); !et.empty()) excluded_terms.push_back(std::move(et));
  }
  if (terms.empty() && excluded_terms.empty()) return json::array();
  const double w_sound = mode == "metadata" || !model ? 0.0 : mode == "semantic" ? 1.0 : alpha;

  auto w = where_for(lib, q);
  if (!w) return std::unexpected(w.error());
  auto& db = lib.store().db();

  // What NOT names by its text (names, folders, embedded texts) leaves the list in every mode.
  std::unordered_set<int64_t> excluded;
  std::vector<int64_t> excluded_matches;  // best first, for what the excluded words sound like
  std::vector<QueryTerm> excluded_all;
  for (const auto& et : excluded_terms) {
    excluded_all.insert(excluded_all.end(), et.begin(), et.end());
    // One word with its jargon, or a phrase as typed.
    std::vector<std::string> phrase;
    for (const auto& t : et) phrase.push_back(t.word);
    const std::string match = et.size() == 1 ? fts_match_expression(et) : fts_phrase(phrase);
    auto r = db.query("SELECT rowid FROM keywords WHERE keywords MATCH ? ORDER BY bm25(keywords)", {match},
                      [&](const SqlRow& row) {
                        if (excluded.insert(row.i64(0)).second) excluded_matches.push_back(row.i64(0));
                      });
    if (!r) return std::unexpected(storage_failure(r.error()));
  }

  std::unordered_map<int64_t, Scored> scored;
  std::vector<std::pair<int64_t, double>> kw;
  if (terms.empty()) {
    // NOT alone: everything else in scope, in library order.
    auto ids = allowed_ids(lib, q);
    if (!ids) return std::unexpected(ids.error());
    for (int64_t id : *ids)
      if (!excluded.count(id)) scored[id] = Scored{id, 1.0, 0};
  } else {
    // Keyword side: bm25 over the keyword table, within the scope.
    auto params = w->params;
    params.insert(params.begin(), fts_match_expression(terms));
    auto r = db.query(
        "SELECT keywords.rowid, -bm25(keywords) FROM keywords JOIN files f ON f.id = keywords.rowid "
        "WHERE keywords MATCH ? AND " + w->sql + " ORDER BY bm25(keywords) LIMIT 2000",
        params, [&](const SqlRow& row) {
          if (!excluded.count(row.i64(0))) kw.emplace_back(row.i64(0), row.f64(1));
        });
    if (!r) return std::unexpected(storage_failure(r.error()));
    double best = 0;
    for (const auto& [id, s] : kw) best = std::max(best, s);
    for (const auto& [id, s] : kw) scored[id] = Scored{id, (1 - w_sound) * (best > 0 ? s / best : 1.0), 0};
    // Where names count, a file named exactly as typed leads, matched by its words or not.
    if (!parsed.file_name.empty() && w_sound < 1) {
      auto named = files_named(lib, *w, parsed.file_name);
      if (!named) return std::unexpected(named.error());
      for (int64_t id : *named) {
        if (excluded.count(id)) continue;
        auto it = scored.try_emplace(id, Scored{id, 1 - w_sound, 0}).first;
        it->second.named = true;
      }
    }
  }

  if (w_sound > 0 && !terms.empty() && model) {
    std::vector<int64_t> kw_ids;
    for (const auto& [id, s] : kw) kw_ids.push_back(id);
    auto ids = allowed_ids(lib, q);
    if (!ids) return std::unexpected(ids.error());
    std::unordered_set<int64_t> allowed(ids->begin(), ids->end());
    auto read = lib.read_sound_index([&](const SoundIndex& s) {
      const auto like = sound_likeness(*model, s, terms, kw_ids);
      if (like.empty()) return;
      // Toward sound, NOT also removes sounds that are more like what it names
      // than like what the query asks for.
      const auto away = excluded_all.empty() ? std::vector<float>{}
                                             : sound_likeness(*model, s, excluded_all, excluded_matches);
      constexpr double kSoundExclusionFloor = 0.5;
      const auto& m = s.matrix;
      // The entry rule is relative to the scope: a file enters by its sound
      // when it is clearly above the scope's usual likeness, one spread above
      // the mean, or among the closest tenth when a few outliers stretch the
      // spread; how close it is then runs from 0 at the mean to 1 for the closest.
      std::vector<float> in_scope;
      for (size_t r = 0; r < m.rows(); ++r) {
        const int64_t id = m.id_at(r);
        if (allowed.count(id) && !excluded.count(id)) in_scope.push_back(like[r]);
      }
      if (in_scope.empty()) return;
      double mean = 0, sq = 0;
      for (float x : in_scope) {
        mean += x;
        sq += double(x) * x;
      }
      mean /= double(in_scope.size());
      const double sd = std::sqrt(std::max(0.0, sq / double(in_scope.size()) - mean * mean));
      const size_t tenth = in_scope.size() - 1 - (in_scope.size() - 1) / 10;
      std::nth_element(in_scope.begin(), in_scope.begin() + std::ptrdiff_t(tenth), in_scope.end());
      const double entry = std::min(mean + sd, double(in_scope[tenth]));
      const double best = *std::max_element(in_scope.begin(), in_scope.end());
      const double span = best - mean;
      if (span <= 1e-9) return;
      for (size_t r = 0; r < m.rows(); ++r) {
        const int64_t id = m.id_at(r);
        if (!allowed.count(id) || excluded.count(id)) continue;
        const double sim = like[r];
        if (!away.empty() && away[r] >= kSoundExclusionFloor && away[r] > sim) {
          scored.erase(id);
          continue;
        }
        if (sim < entry || sim <= mean) continue;
        auto it = scored.find(id);
        if (it == scored.end()) it = scored.emplace(id, Scored{id, 0, 0}).first;
        const double closeness = std::clamp((sim - mean) / span, 0.0, 1.0);
        it->second.semantic = closeness;
        it->second.score += w_sound * closeness;
      }
    });
    // The keyword half alone would pass for the whole answer.
    if (!read) return std::unexpected(storage_failure(read.error()));
  }
  std::vector<Scored> list;
  for (auto& [id, s] : scored)
    if (s.score > 0) list.push_back(s);
  std::sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) { return a.id < b.id; });
  return reply_rows(lib, q, std::move(list), term_match_words(terms));
}

std::expected<json, ServiceError> search_by_descriptor(LibraryService& lib, const FileQuery& q,
                                                      const std::vector<float>& example, int64_t exclude_id) {
  std::vector<float> probe = example;
  normalise(probe);
  std::expected<std::vector<RankedRow>, ServiceError> ranked = std::vector<RankedRow>{};
  auto read = lib.read_sound_index([&](const SoundIndex& s) {
    if (probe.size() != s.matrix.dims()) {
      ranked = std::unexpected(ServiceError{500, "the example's descriptor does not fit the sound index"});
      return;
    }
    std::vector<float> scores;
    s.matrix.likeness_all(probe.data(), scores);
    ranked = top_in_scope(lib, q, s.matrix, scores, size_t(std::max<int64_t>(0, q.top_k)), exclude_id);
  });
  if (!read) return std::unexpected(storage_failure(read.error()));
  if (!ranked) return std::unexpected(ranked.error());
  std::vector<Scored> list;
  for (const auto& r : *ranked) list.push_back(Scored{r.id, r.score, std::max(0.0, double(r.score))});
  return reply_rows(lib, q, std::move(list), {});
}

}  // namespace sidecar
