/*
 * Sends HTTP requests to the model gateway through libcurl, reached via the libraries loader, and
 * turns the completion reply into text. send() checks the library and its one global init, then
 * parses the URL and refuses plain http to any host but this machine. It then runs a fresh easy
 * handle whose write callback fills a size-capped Sink. GatewayClient::complete() builds the JSON
 * body, hands a Call to send() and passes the reply body to read_completion().
 */
#include "llm/gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <memory>

#include "core/json.hpp"
#include "core/text.hpp"
#include "llm/libraries.hpp"

namespace tovik_llm::gateway {

namespace json = tovik_core::json;

namespace {

// Only reached once send() has made sure the library is loaded.
const libraries::Curl& lib() {
  return *libraries::curl();
}

struct CurlCleanup {
  void operator()(CURL* handle) const { lib().easy_cleanup(handle); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { lib().url_cleanup(url); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { lib().slist_free_all(list); }
};

// A failed global init is remembered too, so every later send() fails the same way without
// retrying.
bool curl_ready() {
  // Done once, before any handle, as libcurl asks.
  static const bool ready = lib().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// The reply body, cut off at the cap.
struct Sink {
  std::string body;
  // Set by on_data when a chunk would pass kMaxReplyBytes; send() reports it ahead of libcurl's
  // own error.
  bool too_long = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  // A subtraction, so the check cannot overflow: body never grows past the cap. A chunk that lands
  // exactly on the cap is kept; one byte more is refused.
  if (bytes > kMaxReplyBytes - sink->body.size()) {
    sink->too_long = true;
    return 0;  // anything short of BYTES makes libcurl stop
  }
  sink->body.append(data, bytes);
  return bytes;
}

std::string url_part(CURLU* url, CURLUPart which) {
  char* out = nullptr;
  if (lib().url_get(url, which, &out, 0) != CURLUE_OK || !out) return {};
  std::string text = out;
  lib().free(out);
  return text;
}

// localhost, 127.0.0.0/8 or ::1, as libcurl spells the host.
bool is_loopback(std::string_view host_text) {
  const std::string host = tovik_core::text::ascii_lower(host_text);
  if (host == "localhost") return true;
  // IPv6 hosts come bracketed; only the address inside is parsed, so "[::1]" is loopback and
  // "[::2]" is not.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

std::string write_body(const nlohmann::json& body) {
  // Texts that are not valid UTF-8 go out with U+FFFD rather than failing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A repeated member counts with its last value, as in any JSON object read whole.
const json::Value* last_member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& member : object.members) {
    if (member.key == key) found = &member.value;
  }
  return found;
}

// Text that is not JSON is a Reply error, and JSON that is not an object gives empty text. A
// string "error" wins over "text"; an "error" of another type is ignored.
LlmResult<std::string> read_completion(std::string_view body) {
  auto reply = json::parse(body);
  if (!reply) return std::unexpected(LlmError::reply(reply.error().to_string()));
  if (!reply->is_object()) return std::string();
  const json::Value* error = last_member(*reply, "error");
  if (error && error->is_string()) return std::unexpected(LlmError::request(error->text));
  const json::Value* text = last_member(*reply, "text");
  if (text && text->is_string()) return text->text;
  return std::string();
}

}  // namespace

// Only BASE's trailing slashes go, so an empty base leaves a bare path that url_set then rejects.
std::string url_for(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

LlmResult<std::string> send(std::string_view base, const Call& call) {
  if (!libraries::curl()) return std::unexpected(LlmError::request(libraries::curl().error()));
  if (!curl_ready()) return std::unexpected(LlmError::request("could not start libcurl"));

  const std::unique_ptr<CURLU, UrlCleanup> url(lib().url());
  const std::unique_ptr<CURL, CurlCleanup> handle(lib().easy_init());
  if (!url || !handle) return std::unexpected(LlmError::request("could not start a request"));

  const std::string address = url_for(base, call.path);
  // No scheme-guessing flag is passed, so a base without a scheme fails here as a Request error.
  if (const CURLUcode rc = lib().url_set(url.get(), CURLUPART_URL, address.c_str(), 0);
      rc != CURLUE_OK) {
    return std::unexpected(LlmError::request(lib().url_strerror(rc)));
  }
  // The token, and the token a sign-in returns, never cross a network in the
  // clear: plain http only reaches this machine, and never through a proxy.
  const bool plain = url_part(url.get(), CURLUPART_SCHEME) == "http";
  if (plain) {
    const std::string host = url_part(url.get(), CURLUPART_HOST);
    if (!is_loopback(host)) {
      return std::unexpected(LlmError::request(
          "plain http is only used for this machine (localhost, 127.0.0.0/8 or ::1), not for " +
          host + ": use https"));
    }
  }

  CURL* h = handle.get();
  char error_text[CURL_ERROR_SIZE] = {};
  Sink sink;
  lib().easy_setopt(h, CURLOPT_CURLU, url.get());
  lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so the bearer token goes only to the host checked above.
  lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without signals, safe on any thread
  // A status from 400 up fails the transfer with a message naming it, and the body is dropped.
  lib().easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  lib().easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  lib().easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // An empty proxy turns off any proxy libcurl would take from the environment.
  if (plain) lib().easy_setopt(h, CURLOPT_PROXY, "");

  curl_slist* headers = nullptr;
  auto add_header = [&headers](const std::string& line) {
    headers = lib().slist_append(headers, line.c_str());
  };
  if (call.bearer) add_header("authorization: Bearer " + *call.bearer);

  // Lives in this scope because POSTFIELDS keeps only a pointer, which must stay valid through
  // easy_perform.
  std::string body;
  if (call.method == Call::Method::Post) {
    if (call.body) {
      body = write_body(*call.body);
      add_header("content-type: application/json; charset=utf-8");
    } else {
      add_header("content-type:");  // libcurl would name a form type otherwise
    }
    add_header("expect:");  // send the body at once, without waiting for a go-ahead
    lib().easy_setopt(h, CURLOPT_POST, 1L);
    lib().easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const std::unique_ptr<curl_slist, ListCleanup> header_list(headers);
  lib().easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  const CURLcode rc = lib().easy_perform(h);
  // Checked before rc: a refused chunk makes easy_perform fail with a write error, and the cap
  // message says more.
  if (sink.too_long) {
    return std::unexpected(
        LlmError::reply("the reply is longer than " + std::to_string(kMaxReplyBytes) + " bytes"));
  }
  if (rc != CURLE_OK) {
    return std::unexpected(LlmError::request(error_text[0] ? error_text : lib().easy_strerror(rc)));
  }
  return std::move(sink.body);
}

LlmResult<std::string> GatewayClient::complete(const CompletionRequest& request) {
  nlohmann::json body = nlohmann::json::object();
  body["prompt"] = request.prompt;
  body["max_tokens"] = request.max_tokens;
  // JSON has no NaN or infinity, so such a temperature goes out as null.
  if (std::isfinite(request.temperature))
    body["temperature"] = static_cast<double>(request.temperature);
  else
    body["temperature"] = nullptr;
  if (request.system) body["system"] = *request.system;

  Call call{Call::Method::Post, "/v1/complete", token, std::move(body), timeout};
  const std::string reply = TOVIK_TRY(send(base, call));
  return read_completion(reply);
}

}  // namespace tovik_llm::gateway
