/*
 * Implements the gateway's account calls on top of gateway::send. Each builds a Call from a
 * method, a path, an optional bearer token and an optional JSON body, sends it, and parses the
 * reply body with a reader made for that reply. Transport and status failures come back from
 * gateway::send unchanged. A reply that does not parse becomes LlmError::reply carrying the
 * parser's message. sign_out discards every outcome.
 */
#include "llm/account.hpp"

#include "core/json.hpp"
#include "llm/gateway.hpp"

namespace tovik_llm::account {

namespace json = tovik_core::json;
using gateway::Call;
using types::LlmError;

namespace {

// JSON null gives an empty optional and a string gives its text; any other type fails as
// read_string fails.
json::Result<std::optional<std::string>> read_optional_text(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TOVIK_TRY(json::read_string(v)));
}

// Sends CALL and reads the reply with READER; a reply READER refuses is
// unreadable.
template <typename Reader>
auto call_and_read(std::string_view base, const Call& call, Reader&& reader)
    -> LlmResult<typename decltype(reader(std::declval<const json::Value&>()))::value_type> {
  // The result type is the value type of what READER returns, for example SignInStart for
  // read_start. TOVIK_TRY returns any send failure, such as a 401 status or an unreachable
  // gateway, straight to the caller.
  const std::string body = TOVIK_TRY(gateway::send(base, call));
  auto record = json::read_document(body, reader);
  if (!record) return std::unexpected(LlmError::reply(record.error().to_string()));
  return std::move(*record);
}

// nonce is required and link is not. The record name appears in type errors, as in "expected
// struct SignInStart". Unknown fields are ignored and duplicate fields are rejected.
json::Result<SignInStart> read_start(const json::Value& v) {
  SignInStart start;
  TOVIK_TRY_VOID(json::read_record(v, "struct SignInStart",
                                   {json::field("link", false, start.link, read_optional_text),
                                    json::field("nonce", true, start.nonce, json::read_string)}));
  return start;
}

// All three fields are optional, and absent ones keep the defaults false, empty and false.
json::Result<SignInPoll> read_poll(const json::Value& v) {
  SignInPoll poll;
  TOVIK_TRY_VOID(json::read_record(
      v, "struct SignInPoll",
      {json::field("ready", false, poll.ready, json::read_bool),
       json::field("session_token", false, poll.session_token, read_optional_text),
       json::field("expired", false, poll.expired, json::read_bool)}));
  return poll;
}

json::Result<AccountStatus> read_status(const json::Value& v) {
  AccountStatus status;
  TOVIK_TRY_VOID(json::read_record(v, "struct AccountStatus",
                                   {json::field("email", true, status.email, json::read_string)}));
  return status;
}

}  // namespace

LlmResult<SignInStart> start_sign_in(std::string_view base, std::string_view email) {
  // The email is sent exactly as given, with no trimming or case change. No token is sent before
  // sign-in.
  const Call call{Call::Method::Post, "/v1/auth/start", std::nullopt,
                  nlohmann::json{{"email", std::string(email)}}};
  return call_and_read(base, call, read_start);
}

LlmResult<SignInPoll> poll_sign_in(std::string_view base, std::string_view nonce) {
  const Call call{Call::Method::Post, "/v1/auth/poll", std::nullopt,
                  nlohmann::json{{"nonce", std::string(nonce)}}};
  return call_and_read(base, call, read_poll);
}

LlmResult<AccountStatus> account_status(std::string_view base, std::string_view token) {
  // A GET with the token and no body.
  const Call call{Call::Method::Get, "/v1/me", std::string(token), std::nullopt};
  return call_and_read(base, call, read_status);
}

void sign_out(std::string_view base, std::string_view token) {
  const Call call{Call::Method::Post, "/v1/auth/signout", std::string(token), std::nullopt};
  (void)gateway::send(base, call);
}

}  // namespace tovik_llm::account
