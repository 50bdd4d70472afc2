// The start page's files, stored Brotli-compressed in the program, with the content-security
// hashes that its served policy needs. Static data: every operation only reads it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "window_shell/context.h"

namespace mirevo_web::app_context {

struct EmbeddedFile {
  std::string_view key;             // "/" + path under the start-page folder
  std::span<const uint8_t> stored;  // one complete Brotli stream
};

struct EmbeddedCspHash {
  window_shell::CspHash::Kind kind = window_shell::CspHash::Kind::Script;
  std::string_view source;  // 'sha256-...'
};

struct EmbeddedPageHashes {
  std::string_view page;  // an HTML key of `files`
  std::span<const EmbeddedCspHash> hashes;
};

// Both key lists are sorted by byte order, which is what exact-key lookup relies on.
struct EmbeddedAssetTable {
  std::span<const EmbeddedFile> files;
  std::span<const EmbeddedCspHash> global_csp_hashes;  // apply to every HTML page
  std::span<const EmbeddedPageHashes> page_csp_hashes;
};

// The table built into this program.
EmbeddedAssetTable embedded_asset_table();

// The table behind the window shell's asset-source slots: nothing to set up for a static table;
// `get` answers the plain bytes under exactly the key, decompressed into a new buffer on every
// call; `iter` every (key, stored bytes) pair, in the order of `files`; `csp_hashes` the global
// hashes, then the page's own (none when the page has no entry).
window_shell::AssetSource as_asset_source(EmbeddedAssetTable table);

}  // namespace mirevo_web::app_context
