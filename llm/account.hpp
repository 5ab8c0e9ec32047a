// The e-mail sign-in and the account calls of the gateway: start a sign-in,
// poll it until a session token is ready, ask who is signed in, sign out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "llm/types.hpp"

namespace tovik_llm::account {

using types::LlmResult;

// The reply of "/v1/auth/start".
struct SignInStart {
  std::optional<std::string> link;  // a page to open, when there is one
  std::string nonce;
  friend bool operator==(const SignInStart&, const SignInStart&) = default;
};

// The reply of "/v1/auth/poll".
struct SignInPoll {
  bool ready = false;
  std::optional<std::string> session_token;
  bool expired = false;
  friend bool operator==(const SignInPoll&, const SignInPoll&) = default;
};

// The reply of "/v1/me".
struct AccountStatus {
  std::string email;
  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

// BASE is the gateway base URL (keychain::gateway_base).
LlmResult<SignInStart> start_sign_in(std::string_view base, std::string_view email);
LlmResult<SignInPoll> poll_sign_in(std::string_view base, std::string_view nonce);
LlmResult<AccountStatus> account_status(std::string_view base, std::string_view token);

// Tells the gateway the session ends. Whatever happens is dropped: signing
// out locally is deleting the stored token, which the caller does.
void sign_out(std::string_view base, std::string_view token);

}  // namespace tovik_llm::account
