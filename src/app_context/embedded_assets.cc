/*
 * Serves the build's embedded asset table. Lookups binary-search the sorted key lists, and a file
 * that is found has its Brotli stream decompressed into a new buffer that grows as needed.
 * as_asset_source copies the table, three spans over static data, into each lambda, so the
 * returned source keeps no reference to the caller's value. A stream that fails to decode prints a
 * line and aborts the process, because the table is fixed when the program is built.
 */
#include "app_context/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "app_context/generated.h"
#include "app_context/testing.h"
#include "base/eprint.h"

namespace mirevo_web::app_context {
namespace {

// Lets unique_ptr destroy the decoder state when decompress returns normally.
struct DecoderFree {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

[[noreturn]] void broken_table(std::string_view what) {
  eprint_line("[desktop] 内嵌资源表损坏: " + std::string(what));
  std::abort();
}

// The streams were written by the build and always decode; anything else is a broken build.
std::vector<uint8_t> decompress(std::span<const uint8_t> stored, std::string_view key) {
  // The three nulls select Brotli's default allocator.
  std::unique_ptr<BrotliDecoderState, DecoderFree> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) {
    broken_table("no Brotli decoder");
  }
  // The first guess is the compressed size, but at least one byte so that data() points into real
  // storage. Example: a 100-byte stream that decodes to 700 bytes grows the buffer to 200, 400 and
  // 800 bytes, then is cut to 700.
  std::vector<uint8_t> plain(std::max<size_t>(stored.size(), 1));
  size_t written = 0;
  const uint8_t* next_in = stored.data();
  size_t available_in = stored.size();
  // next_in and available_in are advanced by the decoder, so unread input carries over from one
  // pass to the next.
  for (;;) {
    uint8_t* next_out = plain.data() + written;
    size_t available_out = plain.size() - written;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The offset is worked out again from data() on every pass because resize may have moved the
    // buffer.
    written = static_cast<size_t>(next_out - plain.data());
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      plain.resize(written);
      return plain;
    }
    // A decoder error, or a request for more input once all input is used up (a truncated stream),
    // is treated as a broken table.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      broken_table(key);
    }
    plain.resize(plain.size() * 2);
  }
}

// lower_bound needs `files` sorted by byte order. The equality test turns "first key not less"
// into an exact match, so "/a" never finds "/ab".
const EmbeddedFile* find_file(const EmbeddedAssetTable& table, std::string_view key) {
  auto it = std::lower_bound(
      table.files.begin(), table.files.end(), key,
      [](const EmbeddedFile& file, std::string_view wanted) { return file.key < wanted; });
  return it != table.files.end() && it->key == key ? &*it : nullptr;
}

// Uses the same exact-match search as find_file, over the per-page list sorted by page key.
const EmbeddedPageHashes* find_page(const EmbeddedAssetTable& table, std::string_view page) {
  auto it = std::lower_bound(
      table.page_csp_hashes.begin(), table.page_csp_hashes.end(), page,
      [](const EmbeddedPageHashes& entry, std::string_view wanted) { return entry.page < wanted; });
  return it != table.page_csp_hashes.end() && it->page == page ? &*it : nullptr;
}

}  // namespace

EmbeddedAssetTable embedded_asset_table() { return generated::asset_table(); }

std::optional<std::vector<uint8_t>> get(const EmbeddedAssetTable& table, std::string_view key) {
  const EmbeddedFile* file = find_file(table, key);
  if (!file) {
    return std::nullopt;
  }
  return decompress(file->stored, key);
}

// Pairs each key with its stored, still-compressed bytes; nothing is decoded here.
std::vector<std::pair<std::string_view, std::span<const uint8_t>>> iter(
    const EmbeddedAssetTable& table) {
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> entries;
  entries.reserve(table.files.size());
  for (const EmbeddedFile& file : table.files) {
    entries.emplace_back(file.key, file.stored);
  }
  return entries;
}

// Copies each hash text into an owned string, global hashes first. A page that has no entry gets
// only the global hashes.
std::vector<window_shell::CspHash> csp_hashes(const EmbeddedAssetTable& table,
                                              std::string_view html_key) {
  std::vector<window_shell::CspHash> hashes;
  for (const EmbeddedCspHash& hash : table.global_csp_hashes) {
    hashes.push_back({hash.kind, std::string(hash.source)});
  }
  if (const EmbeddedPageHashes* page = find_page(table, html_key)) {
    for (const EmbeddedCspHash& hash : page->hashes) {
      hashes.push_back({hash.kind, std::string(hash.source)});
    }
  }
  return hashes;
}

window_shell::AssetSource as_asset_source(EmbeddedAssetTable table) {
  window_shell::AssetSource source;
  source.setup = [] {};
  source.get = [table](std::string_view key) { return get(table, key); };
  source.iter = [table] { return iter(table); };
  source.csp_hashes = [table](std::string_view html_key) { return csp_hashes(table, html_key); };
  return source;
}

}  // namespace mirevo_web::app_context
