// The embedded front end: ten files stored as Brotli streams, looked up by
// key ("/index.html") and decoded on every request, and the way a request
// path is served, each page with its completed content security policy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik_app_lib {

struct EmbeddedAsset {
  std::string_view key;                     // "/" and the file name
  std::span<const unsigned char> compressed;  // one complete Brotli stream
};

struct PageHashes {
  std::string_view page;                     // "/index.html" and the other pages
  std::span<const std::string_view> hashes;  // the page's inline scripts (none)
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-{base64}'" of each script's decoded bytes: bridge.js,
  // dropdown.js, components.js, art.js, settings.js, debug.js.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;

  // The decoded file under KEY; none when the key is missing or its stream
  // does not decode. Nothing is cached.
  std::optional<std::string> get(std::string_view key) const;
  // The six script hashes, then PAGE's own.
  std::vector<std::string_view> hashes_for(std::string_view page) const;
};

// Placeholders a page may hold; each occurrence gets a fresh nonce whenever
// the page is served.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TOVIK_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TOVIK_STYLE_NONCE__";

struct ServedAsset {
  std::string key;  // the asset that answered
  std::string bytes;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // pages only
};

// Serves the request PATH ("/", "/settings", "/bridge.js", percent-encoded
// as it arrives): the asset it names, else that path with ".html" or
// "/index.html", else index.html. A page gets POLICY completed with the
// script hashes and any nonces its placeholders take. None only when even
// index.html is missing.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path,
                                       std::string_view policy);

// POLICY with "script-src" carrying 'self', the nonces and the hashes (when
// there is any), every other directive as given.
std::string complete_policy(std::string_view policy, std::span<const std::string> script_nonces,
                            std::span<const std::string_view> hashes);

// A random unsigned 64-bit number in decimal, from the system's entropy.
std::string fresh_nonce();

}  // namespace tovik_app_lib
