// What only tests call in the application context: the asset table's operations on their own,
// which the product reaches through as_asset_source. The product never calls these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app_context/embedded_assets.h"
#include "window_shell/context.h"

namespace mirevo_web::app_context {

std::optional<std::vector<uint8_t>> get(const EmbeddedAssetTable& table, std::string_view key);
std::vector<std::pair<std::string_view, std::span<const uint8_t>>> iter(
    const EmbeddedAssetTable& table);
std::vector<window_shell::CspHash> csp_hashes(const EmbeddedAssetTable& table,
                                              std::string_view html_key);

}  // namespace mirevo_web::app_context
