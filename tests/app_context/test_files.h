// Reading the source tree's files and hashing them the way the served policy does.
#pragma once

#include <glib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace mirevo_web::app_context::test {

// Reads the whole file as raw bytes. A path that cannot be opened gives an empty string rather
// than an error, so callers check for emptiness.
inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string source_file(const std::string& relative) {
  return read_bytes(std::string(MIREVO_SOURCE_DIR) + "/" + relative);
}

// Builds a content-security-policy source expression. It hashes the bytes with SHA-256, encodes
// the 32-byte digest in standard base64 and wraps the result as 'sha256-…' with the single quotes
// included, so it compares directly with a policy's text.
inline std::string csp_sha256(const void* data, size_t size) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(g_checksum_new(G_CHECKSUM_SHA256),
                                                                  g_checksum_free);
  g_checksum_update(checksum.get(), static_cast<const guchar*>(data), static_cast<gssize>(size));
  guint8 digest[32];
  // The length is in and out: it gives the buffer size to GLib and comes back as the digest's
  // length, which is what gets encoded.
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum.get(), digest, &length);
  std::unique_ptr<gchar, decltype(&g_free)> encoded(g_base64_encode(digest, length), g_free);
  return "'sha256-" + std::string(encoded.get()) + "'";
}

}  // namespace mirevo_web::app_context::test
