// The start page's files, stored Brotli-compressed in the program, with the content-security
// hashes that its served policy needs. Static data: every operation only reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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

// Nothing to prepare for a static table.
void setup(const EmbeddedAssetTable& table);
// The plain bytes under exactly `key`, decompressed into a new buffer on every call.
std::optional<std::vector<uint8_t>> get(const EmbeddedAssetTable& table, std::string_view key);
// Every (key, stored bytes) pair, in table order.
std::vector<std::pair<std::string_view, std::span<const uint8_t>>> iter(
    const EmbeddedAssetTable& table);
// The global hashes, then the page's own (none when the page has no entry).
std::vector<window_shell::CspHash> csp_hashes(const EmbeddedAssetTable& table,
                                              std::string_view html_key);

// The table behind the window shell's asset-source slots.
window_shell::AssetSource as_asset_source(EmbeddedAssetTable table);

}  // namespace mirevo_web::app_context
