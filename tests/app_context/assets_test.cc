// The embedded start-page table: exact-key lookup, fresh buffers, stored streams and hashes.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_context/embedded_assets.h"
#include "app_context/testing.h"
#include "test_files.h"

namespace mirevo_web::app_context {
namespace {

using test::csp_sha256;
using test::read_bytes;
using test::source_file;

// The three stored keys in ascending byte order; the iter test indexes this array by position, so
// its order must match the table's order.
const char* const kKeys[] = {"/app.js", "/index.html", "/style.css"};

// Copies the bytes into a std::string so they compare directly with the text that source_file
// returns.
std::string as_text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Each key's plain bytes must equal the file of the same name under the frontend source folder.
// The non-empty check on the expected text stops an empty asset from passing against an empty file
// read.
TEST(AssetTable, GetAnswersTheFrontendBytes) {
  const EmbeddedAssetTable table = embedded_asset_table();
  for (const char* key : kKeys) {
    auto plain = get(table, key);
    ASSERT_TRUE(plain.has_value()) << key;
    const std::string expected = source_file(std::string("frontend") + key);
    ASSERT_FALSE(expected.empty()) << key;
    EXPECT_EQ(as_text(*plain), expected) << key;
  }
}

// Two gets of one key must return equal contents in distinct storage. A caller that changes one
// buffer therefore cannot affect the other buffer or the table.
TEST(AssetTable, EveryGetIsAFreshBuffer) {
  const EmbeddedAssetTable table = embedded_asset_table();
  for (const char* key : kKeys) {
    auto first = get(table, key);
    auto second = get(table, key);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_NE(first->data(), second->data());
  }
}

// Lookup does no normalisation: a missing leading slash, different case, a trailing or doubled
// slash, a prefix of a key and the root path all miss.
TEST(AssetTable, KeysMatchExactly) {
  const EmbeddedAssetTable table = embedded_asset_table();
  for (const char* key : {"index.html", "/INDEX.HTML", "/Index.html", "", "/", "/index.htm",
                          "/index.html/", "//index.html", "/app", "/zzz"}) {
    EXPECT_FALSE(get(table, key).has_value()) << key;
  }
  // The length-taking constructor keeps the trailing NUL, so the key is eight bytes long. A lookup
  // that stopped at the first NUL would match /app.js, and the test requires a miss.
  const std::string with_nul("/app.js\0", 8);
  EXPECT_FALSE(get(table, with_nul).has_value());
}

// iter yields the compressed values, not the plain bytes, in the same order as kKeys.
TEST(AssetTable, IterListsTheStoredStreamsInKeyOrder) {
  const EmbeddedAssetTable table = embedded_asset_table();
  auto entries = iter(table);
  ASSERT_EQ(entries.size(), 3u);
  size_t stored_total = 0;
  size_t plain_total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].first, kKeys[i]);
    const std::string plain = source_file(std::string("frontend") + kKeys[i]);
    // Each stored value is one complete stream on its own.
    std::vector<uint8_t> decoded(plain.size() + 64);
    // BrotliDecoderDecompress reads decoded_size as the buffer capacity and rewrites it with the
    // number of bytes produced. The 64 spare bytes let a stream that decodes past the plain size
    // still fit, so the text comparison below can catch it.
    size_t decoded_size = decoded.size();
    ASSERT_EQ(BrotliDecoderDecompress(entries[i].second.size(), entries[i].second.data(),
                                      &decoded_size, decoded.data()),
              BROTLI_DECODER_RESULT_SUCCESS);
    // Trimming to the reported size drops the unused tail before the text comparison.
    decoded.resize(decoded_size);
    EXPECT_EQ(as_text(decoded), plain);
    stored_total += entries[i].second.size();
    plain_total += plain.size();
  }
  // Compression must save bytes summed over all entries; a single small file may still grow.
  EXPECT_LT(stored_total, plain_total);
}

// csp_hashes gives the same single script hash for every page argument, including an unknown name,
// an empty name and a name without the leading slash.
TEST(AssetTable, CspHashesAreTheAppScriptHash) {
  const EmbeddedAssetTable table = embedded_asset_table();
  auto script = get(table, "/app.js");
  ASSERT_TRUE(script.has_value());
  const std::string expected = csp_sha256(script->data(), script->size());
  EXPECT_EQ(expected.size(), 53u);
  for (const char* page : {"/index.html", "/unknown.html", "", "index.html"}) {
    auto hashes = csp_hashes(table, page);
    ASSERT_EQ(hashes.size(), 1u) << page;
    EXPECT_EQ(hashes[0].kind, window_shell::CspHash::Kind::Script);
    EXPECT_EQ(hashes[0].source, expected);
  }
  // The table's own record for /index.html lists no hashes, yet the call above returned one for
  // that page.
  ASSERT_EQ(table.page_csp_hashes.size(), 1u);
  EXPECT_EQ(table.page_csp_hashes[0].page, "/index.html");
  EXPECT_TRUE(table.page_csp_hashes[0].hashes.empty());
}

// as_asset_source wraps the table in callable slots. Each slot must be set and must answer exactly
// as the free functions do on the same table.
TEST(AssetTable, AssetSourceSlotsAnswerLikeTheTable) {
  const EmbeddedAssetTable table = embedded_asset_table();
  window_shell::AssetSource source = as_asset_source(table);
  ASSERT_TRUE(source.setup && source.get && source.iter && source.csp_hashes);
  source.setup();
  for (const char* key : kKeys) {
    EXPECT_EQ(source.get(key), get(table, key));
  }
  EXPECT_FALSE(source.get("index.html").has_value());
  auto entries = source.iter();
  ASSERT_EQ(entries.size(), 3u);
  // Index 1 is /index.html, the middle of the three keys in kKeys order.
  EXPECT_EQ(entries[1].first, "/index.html");
  auto hashes = source.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].source, csp_hashes(table, "/index.html")[0].source);
}

// The build step itself: a one-byte change of the script changes the hash it writes.
TEST(EmbedTool, ScriptChangeChangesTheHash) {
  // mkdtemp replaces the six X characters in place, so pattern becomes the path of the created
  // folder; a null return means no folder was made.
  char pattern[] = "/tmp/mirevo-embed-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path work = pattern;
  const std::filesystem::path folder = work / "frontend";
  // The tool runs on a private copy of the frontend folder, so the change below never touches the
  // real sources.
  std::filesystem::copy(std::string(MIREVO_SOURCE_DIR) + "/frontend", folder,
                        std::filesystem::copy_options::recursive);
  std::string script = read_bytes(folder / "app.js");
  ASSERT_FALSE(script.empty());
  // Swapping the last byte between newline and space changes exactly one byte and keeps the
  // length.
  script.back() = script.back() == '\n' ? ' ' : '\n';
  // Truncate mode writes the changed script over the copied file before the tool reads it.
  std::ofstream(folder / "app.js", std::ios::binary | std::ios::trunc) << script;

  const std::filesystem::path output = work / "out.cc";
  // Each argument is wrapped in single quotes so the shell passes a path containing spaces as one
  // argument. The tool takes the asset folder first, then the output file.
  const std::string command = std::string("'") + MIREVO_EMBED_ASSETS_TOOL + "' '" +
                              folder.string() + "' '" + output.string() + "'";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, which WIFEXITED and WEXITSTATUS decode; a run killed by a
  // signal or a nonzero exit fails here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  const std::string generated = read_bytes(output);
  const std::string changed = csp_sha256(script.data(), script.size());
  // The linked table was built from the unchanged script, so its hash is the original to compare
  // against.
  auto original = csp_hashes(embedded_asset_table(), "/index.html");
  ASSERT_EQ(original.size(), 1u);
  EXPECT_NE(changed, original[0].source);
  EXPECT_NE(generated.find(changed), std::string::npos);
  EXPECT_EQ(generated.find(original[0].source), std::string::npos);
  // The generated rows must name kStored0, kStored1 and kStored2 in key order, which the found
  // offsets must show by rising strictly.
  const size_t app = generated.find("{\"/app.js\", kStored0}");
  const size_t index = generated.find("{\"/index.html\", kStored1}");
  const size_t style = generated.find("{\"/style.css\", kStored2}");
  EXPECT_TRUE(app != std::string::npos && app < index && index < style &&
              style != std::string::npos);
  // Deletes the temporary folder together with the copied sources and the generated file.
  std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace mirevo_web::app_context
