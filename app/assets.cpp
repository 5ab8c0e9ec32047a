/*
 * Serves the embedded front end. A request path is percent-decoded and resolved to an asset key,
 * and that asset's Brotli stream is decoded afresh. A page, meaning a key ending in .html, then
 * gets a fresh nonce in each placeholder and a content security policy completed from the caller's
 * policy. complete_policy parses the policy into directives, merges the script nonces and hashes
 * into script-src, and writes it back out. fresh_nonce draws each nonce from getrandom, and
 * nothing is cached, so every page answer carries its own nonces.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/text.hpp"

namespace tovik_app_lib {

namespace {

// Front-end files are tens of kilobytes; a stream claiming more is damaged.
constexpr std::size_t kMaxDecoded = 16u << 20;

// Decodes in 16 KiB steps: OUT grows before each call and shrinks by whatever room the decoder
// left unused. Once output reaches the 16 MiB cap the loop stops, and a stream still wanting
// output then fails the result check.
std::optional<std::string> decode(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  const uint8_t* next_in = stream.data();
  size_t available_in = stream.size();
  // Starting in the needs-more-output state makes the loop run at least once, even for an empty
  // stream.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() < kMaxDecoded) {
    const std::size_t used = out.size();
    out.resize(used + 16384);
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    size_t available_out = 16384;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.resize(out.size() - available_out);
  }
  // The decoder state is released before either return, so both the failure and the success path
  // free it.
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the final meta-block mean a damaged stream too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

// -1 marks a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A % with two hex digits after it becomes one byte, and any other % is kept as is. The bytes are
// then made valid UTF-8 lossily, so "/%ff" never yields a raw 0xff in the name.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return tovik_core::text::lossy_utf8(bytes);
}

// The type is chosen by the key's suffix; an unknown suffix is served as raw bytes.
std::string_view content_type_of(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".png")) return "image/png";
  if (key.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Replaces each PLACEHOLDER in TEXT with a fresh nonce; returns the nonces.
std::vector<std::string> fill_nonces(std::string& text, std::string_view placeholder) {
  std::vector<std::string> nonces;
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at)) {
    nonces.push_back(fresh_nonce());
    text.replace(at, placeholder.size(), nonces.back());
    at += nonces.back().size();
  }
  return nonces;
}

// Splits on spaces and tabs only; runs of blanks produce no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

}  // namespace

// Linear search that stops at the first matching key; if that key's stream fails to decode, the
// answer is none, the same as a missing key.
std::optional<std::string> AssetTable::get(std::string_view key) const {
  for (const EmbeddedAsset& asset : assets) {
    if (asset.key == key) return decode(asset.compressed);
  }
  return std::nullopt;
}

// The shared script hashes come first, then those of every page_hashes entry whose page matches,
// in table order.
std::vector<std::string_view> AssetTable::hashes_for(std::string_view page) const {
  std::vector<std::string_view> hashes(script_hashes.begin(), script_hashes.end());
  for (const PageHashes& own : page_hashes) {
    if (own.page == page) hashes.insert(hashes.end(), own.hashes.begin(), own.hashes.end());
  }
  return hashes;
}

// Loops until all eight bytes are filled, because getrandom may return fewer bytes than asked, and
// retries when a signal interrupts the call.
std::string fresh_nonce() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A guessable nonce would weaken the page's policy: stop instead.
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  return std::to_string(value);
}

// Splits POLICY at semicolons into directives, each a name and its sources, dropping blank pieces;
// "script-src 'self' ; default-src 'none'" gives two directives.
std::string complete_policy(std::string_view policy, std::span<const std::string> script_nonces,
                            std::span<const std::string_view> hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t at = 0;
  // Using <= lets the piece after the last semicolon, or a policy with none, be parsed; end + 1
  // then passes the size and ends the loop.
  while (at <= policy.size()) {
    const std::size_t end = std::min(policy.find(';', at), policy.size());
    const auto words = split_words(policy.substr(at, end - at));
    if (!words.empty()) {
      directives.push_back({std::string(words[0]), {words.begin() + 1, words.end()}});
    }
    at = end + 1;
  }
  // With no nonces and no hashes, the policy is only rewritten in its normal form and no
  // script-src is added.
  if (!script_nonces.empty() || !hashes.empty()) {
    auto found = std::find_if(directives.begin(), directives.end(),
                              [](const Directive& d) { return d.name == "script-src"; });
    if (found == directives.end()) {
      directives.push_back({"script-src", {}});
      found = directives.end() - 1;
    }
    auto& sources = found->sources;
    // 'self' is added only when missing, so an existing script-src keeps its sources without a
    // duplicate.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
      sources.push_back("'self'");
    }
    for (const auto& nonce : script_nonces) sources.push_back("'nonce-" + nonce + "'");
    for (const auto hash : hashes) sources.emplace_back(hash);
  }
  // Directives are joined with "; " and sources with single spaces, in their original order, with
  // any new script-src last.
  std::string out;
  for (const Directive& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) out += " " + source;
  }
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path,
                                       std::string_view policy) {
  // One trailing slash is dropped, so "/settings/" resolves like "/settings".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = percent_decode(path);
  if (name.starts_with('/')) name.erase(0, 1);
  // An empty path, or "/", names index.html.
  if (name.empty()) name = "index.html";

  ServedAsset served;
  std::optional<std::string> bytes;
  // Keys are tried in order: the name itself, the name with .html, the name as a folder with
  // index.html, then the site's index.html. "/docs" hits "/docs/index.html".
  for (const std::string& key : {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                 std::string("/index.html")}) {
    bytes = table.get(key);
    if (bytes) {
      served.key = key;
      break;
    }
  }
  if (!bytes) return std::nullopt;
  served.bytes = std::move(*bytes);
  served.content_type = content_type_of(served.key);
  // Only pages are rewritten; scripts and other files go out exactly as decoded, with no policy.
  if (served.key.ends_with(".html")) {
    const auto script_nonces = fill_nonces(served.bytes, kScriptNoncePlaceholder);
    // Style nonces are filled into the page but are not added to the policy.
    fill_nonces(served.bytes, kStyleNoncePlaceholder);
    served.content_security_policy =
        complete_policy(policy, script_nonces, table.hashes_for(served.key));
  }
  return served;
}

}  // namespace tovik_app_lib
