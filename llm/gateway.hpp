// Calls to the maker's model gateway: what every call shares (a fresh HTTP
// handle, the total time limit, the reply size cap, no redirects, the token
// only over https or to this machine) and the completion call.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/types.hpp"

namespace tovik_llm::gateway {

using types::CompletionRequest;
using types::LlmError;
using types::LlmResult;

// The whole call, from name lookup to the last byte of the reply.
inline constexpr std::chrono::milliseconds kTimeout{15'000};
inline constexpr std::size_t kMaxReplyBytes = 10 * 1024 * 1024;

// One request to the gateway.
struct Call {
  enum class Method { Get, Post };

  Method method = Method::Get;
  std::string path;                    // begins with "/"
  std::optional<std::string> bearer;   // the session token, for a signed-in user
  std::optional<nlohmann::json> body;  // written compactly, keys sorted; none: an empty body
  std::chrono::milliseconds timeout = kTimeout;
};

// BASE without its trailing "/"s, followed by PATH.
std::string url_for(std::string_view base, std::string_view path);

// Makes CALL against BASE and returns the body of a reply with a success
// status. Fails with LlmError::Request when the request cannot be made or
// completed or the status is from 400 to 599 (its body unread), and with
// LlmError::Reply when the body is longer than kMaxReplyBytes.
LlmResult<std::string> send(std::string_view base, const Call& call);

// The completion call "/v1/complete", made with the token as bearer.
class GatewayClient : public types::LlmClient {
 public:
  GatewayClient(std::string base, std::string token)
      : base(std::move(base)), token(std::move(token)) {}

  // The reply's "text"; the empty text when the reply has none; its "error"
  // text as LlmError::Request.
  LlmResult<std::string> complete(const CompletionRequest& request) override;

  std::string base;
  std::string token;
  std::chrono::milliseconds timeout = kTimeout;
};

}  // namespace tovik_llm::gateway
