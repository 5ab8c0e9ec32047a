/*
 * Finds the gateway base and the session token in environment variables, falling back to a
 * built-in base and to one libsecret item. SecretServiceKeychain looks that item up, stores and
 * clears it by its service and account attributes through the loaded libsecret. The free functions
 * build a default instance for each call.
 */
#include "llm/keychain.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "llm/libraries.hpp"

namespace tovik_llm::keychain {

namespace text = tovik_core::text;

namespace {

// Matched by service and account alone, the way a generic password is found.
const SecretSchema kSchema = {
    "com.tovik.app.SessionToken",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

// The display name the item gets when stored.
constexpr const char* kLabel = "Tovik session token";

// Takes ERROR over: its message, freed.
std::string take_message(const libraries::Secret& lib, GError* error) {
  // The message is copied before the error that owns it is freed.
  std::string message = error->message ? error->message : "unknown keychain error";
  lib.error_free(error);
  return message;
}

std::optional<std::string> usable_env(const char* name) {
  const char* value = std::getenv(name);
  // An unset or non-UTF-8 variable counts as absent; an empty one is still returned.
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string gateway_base() {
  if (auto value = usable_env("TOVIK_GATEWAY")) return *value;
  return std::string(kBuiltInGateway);
}

std::optional<std::string> SecretServiceKeychain::read() {
  const auto& lib = libraries::secret();
  // Without the library, read reports no token rather than an error, unlike store and clear.
  if (!lib) return std::nullopt;
  GError* error = nullptr;
  gchar* secret = lib->password_lookup_sync(&kSchema, nullptr, &error, "service", service_.c_str(),
                                            "account", account_.c_str(), nullptr);
  // A lookup error is dropped: read can only signal failure by returning nothing.
  if (error) {
    lib->error_free(error);
    return std::nullopt;
  }
  if (!secret) return std::nullopt;
  std::string out = secret;
  lib->password_free(secret);
  // A secret that is not valid UTF-8 is treated as absent.
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::expected<void, std::string> SecretServiceKeychain::store(std::string_view secret) {
  const auto& lib = libraries::secret();
  if (!lib) return std::unexpected(lib.error());
  const std::string value(secret);
  GError* error = nullptr;
  const gboolean stored = lib->password_store_sync(
      &kSchema, SECRET_COLLECTION_DEFAULT, kLabel, value.c_str(), nullptr, &error, "service",
      service_.c_str(), "account", account_.c_str(), nullptr);
  if (error) return std::unexpected(take_message(*lib, error));
  // A false result with no GError still fails, with a message of its own.
  if (!stored) return std::unexpected("the keychain did not store the item");
  return {};
}

std::expected<void, std::string> SecretServiceKeychain::clear() {
  const auto& lib = libraries::secret();
  if (!lib) return std::unexpected(lib.error());
  GError* error = nullptr;
  // FALSE without an error means there was nothing to delete.
  lib->password_clear_sync(&kSchema, nullptr, &error, "service", service_.c_str(), "account",
                           account_.c_str(), nullptr);
  // The return value is ignored; only an error is a failure, so clearing a missing item succeeds.
  if (error) return std::unexpected(take_message(*lib, error));
  return {};
}

std::optional<std::string> session_token(Keychain& keychain) {
  if (auto value = usable_env("TOVIK_SESSION_TOKEN")) {
    // A variable that is only white space falls through to the keychain.
    const std::string_view trimmed = text::trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return keychain.read();
}

std::optional<std::string> session_token() {
  SecretServiceKeychain keychain;
  return session_token(keychain);
}

std::optional<std::string> read_session_token() {
  return SecretServiceKeychain().read();
}

std::expected<void, std::string> store_session_token(std::string_view token) {
  return SecretServiceKeychain().store(token);
}

std::expected<void, std::string> clear_session_token() {
  return SecretServiceKeychain().clear();
}

}  // namespace tovik_llm::keychain
