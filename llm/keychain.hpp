// Where the gateway is and who the user is: the gateway base URL and the
// session token, read from the environment or from the one keychain item.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovik_llm::keychain {

// The keychain item of the session token.
inline constexpr std::string_view kService = "com.tovik.app";
inline constexpr std::string_view kAccount = "session-token";

// The maker's gateway, used unless TOVIK_GATEWAY says otherwise.
inline constexpr std::string_view kBuiltInGateway = TOVIK_BUILTIN_GATEWAY;

// TOVIK_GATEWAY unchanged when it is set and valid UTF-8 (even when empty),
// else the built-in gateway.
std::string gateway_base();

// A store of one secret. Failures are the store's own description.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret exactly as stored; none when it is missing or unreadable.
  virtual std::optional<std::string> read() = 0;
  // Creates the item or replaces its secret.
  virtual std::expected<void, std::string> store(std::string_view secret) = 0;
  // Deletes the item; a missing item counts as deleted.
  virtual std::expected<void, std::string> clear() = 0;
};

// The item with SERVICE and ACCOUNT in the desktop's secret service
// (libsecret), in the default collection.
class SecretServiceKeychain : public Keychain {
 public:
  explicit SecretServiceKeychain(std::string service = std::string(kService),
                                 std::string account = std::string(kAccount))
      : service_(std::move(service)), account_(std::move(account)) {}

  std::optional<std::string> read() override;
  std::expected<void, std::string> store(std::string_view secret) override;
  std::expected<void, std::string> clear() override;

 private:
  std::string service_;
  std::string account_;
};

// TOVIK_SESSION_TOKEN without surrounding Unicode white space when that leaves
// something, else the token in KEYCHAIN; none when the user is not signed in.
std::optional<std::string> session_token(Keychain& keychain);
std::optional<std::string> session_token();

// The session-token item of the secret service.
std::optional<std::string> read_session_token();
std::expected<void, std::string> store_session_token(std::string_view token);
std::expected<void, std::string> clear_session_token();

}  // namespace tovik_llm::keychain
