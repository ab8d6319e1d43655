// Releases for the updater's tests, made the way a real one is: a bundle laid out as
// scripts/bundle assembles it (its programs real ELF files of this machine) and scripts/release
// run on it with a test key, publishing the archive, its signature and latest.json into a folder
// that a test server on 127.0.0.1 serves.
#pragma once

#include <string>

#include "support/minisign_tool.h"

namespace feed_test {

inline const std::string kReleaseScript = SONVEX_SOURCE_DIR "/scripts/release";
inline const std::string kSidecarInBundle = "resources/binaries/sonvex-ornit-sidecar/sonvex-ornit-sidecar";

// A bundle whose resources carry "only-in-<tag>", so a test can tell two trees apart.
inline void make_bundle(const fs::path& root, const std::string& tag) {
    fs::create_directories(root / "resources" / "binaries" / "sonvex-ornit-sidecar");
    fs::copy_file("/bin/true", root / "sonvex-ornit", fs::copy_options::overwrite_existing);
    fs::copy_file("/bin/true", root / kSidecarInBundle, fs::copy_options::overwrite_existing);
    write_file(root / "resources" / "models" / "model.json", "{\"tag\": \"" + tag + "\"}");
    write_file(root / "resources" / ("only-in-" + tag), tag);
}

// scripts/release of `bundle` as `version` into `out`, published at `base_url`; notes as given.
inline bool release(const std::string& version, const fs::path& bundle, const KeyPair& signer, const fs::path& out,
                    const std::string& base_url, const fs::path& notes = {}) {
    std::string cmd = "RELEASE_BUNDLE=" + quoted(bundle) + " RELEASE_BASE_URL=" + base_url;
    if (!notes.empty()) cmd += " RELEASE_NOTES=" + quoted(notes);
    cmd += " " + kReleaseScript + " " + version + " " + quoted(signer.sec) + " " + quoted(out);
    return run(cmd);
}

}  // namespace feed_test
