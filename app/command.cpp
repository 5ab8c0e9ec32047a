/*
 * Implements the Args readers and the small steps that command bodies share. Every typed reader
 * goes through required(): it looks the key up with find(), treats an absent key and a null one
 * alike as missing, runs a per-kind json reader, and wraps any failure in fail()'s "invalid args
 * `key` for command `cmd`: why" text. optional() returns an empty optional for an absent or null
 * key and otherwise hands over to required(). The free functions lock the store, emit the change
 * event, queue daemon messages, and turn errors and answers into text.
 */
#include "app/command.hpp"

#include <string>
#include <utility>

namespace tovik_app_lib {

namespace json = tovik_core::json;

const json::Value* Args::find(std::string_view key) const {
  // If the arguments are not an object, every key reads as absent, so a required key fails as
  // missing rather than with a type error.
  if (!object_.is_object()) return nullptr;
  const json::Value* value = object_.find(key);
  // Null counts as absent: {"id":null} gives "missing required key id", and an optional reader
  // yields an empty optional.
  return value && !value->is_null() ? value : nullptr;
}

std::string Args::fail(std::string_view key, std::string_view why) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " +
         std::string(why);
}

template <typename T, typename Read>
Args::Decoded<T> Args::required(std::string_view key, Read read) const {
  const json::Value* value = find(key);
  if (!value) return std::unexpected(fail(key, "missing required key " + std::string(key)));
  auto decoded = read(*value);
  // The reader's own message follows the prefix unchanged, e.g. "invalid type: integer `5`,
  // expected a string".
  if (!decoded) return std::unexpected(fail(key, decoded.error().message));
  return T(std::move(*decoded));
}

template <typename T, typename Read>
Args::Decoded<std::optional<T>> Args::optional(std::string_view key, Read read) const {
  if (!find(key)) return std::optional<T>();
  // A present value goes through required(), so a wrongly typed optional key fails with the same
  // text a required one would.
  auto decoded = required<T>(key, read);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return std::optional<T>(std::move(*decoded));
}

Args::Decoded<std::string> Args::string(std::string_view key) const {
  return required<std::string>(key, json::read_string);
}

Args::Decoded<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  return optional<std::string>(key, json::read_string);
}

Args::Decoded<bool> Args::boolean(std::string_view key) const {
  return required<bool>(key, json::read_bool);
}

Args::Decoded<std::uint64_t> Args::unsigned_integer(std::string_view key) const {
  return required<std::uint64_t>(key, json::read_u64);
}

Args::Decoded<std::optional<std::uint64_t>> Args::optional_unsigned_integer(
    std::string_view key) const {
  return optional<std::uint64_t>(key, json::read_u64);
}

Args::Decoded<std::vector<std::string>> Args::strings(std::string_view key) const {
  return required<std::vector<std::string>>(
      key, [](const json::Value& v) -> json::Result<std::vector<std::string>> {
        // A value that is not an array fails as "a sequence". Inside the array, the first element
        // that is not a string ends the decode with its own error: ["a",1] fails on 1.
        if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
        std::vector<std::string> out;
        out.reserve(v.items.size());
        for (const auto& item : v.items) out.push_back(TOVIK_TRY(json::read_string(item)));
        return out;
      });
}

Args::Decoded<tovik_core::types::Mode> Args::mode(std::string_view key) const {
  return required<tovik_core::types::Mode>(key, tovik_core::types::read_mode);
}

Args::Decoded<tovik_core::types::LockPolicy> Args::lock_policy(std::string_view key) const {
  return required<tovik_core::types::LockPolicy>(key, tovik_core::types::read_lock_policy);
}

std::expected<Guarded<tovik_core::Store>::Guard, std::string> lock_state(AppState& state) {
  auto guard = state.store->lock();
  // A poisoned Guarded hands out no guard, so every command that needs the store fails with this
  // fixed text.
  if (!guard) return std::unexpected(std::string("tovik's state is busy"));
  return std::move(*guard);
}

void emit_changed(Shell& shell) { shell.emit("tovik://changed", nullptr); }

void send_to_daemon(AppState& state, DaemonMsg message) {
  // A daemon that is gone loses the message; the command still succeeds.
  (void)state.daemon.send(std::move(message));
}

std::string error_to_string(const tovik_core::TovikError& error) { return error.to_string(); }

std::string runtime_error_to_string(const std::string& shell_error) { return shell_error; }

std::string link_refusal(std::string_view tree_name) {
  return "the folder of " + std::string(tree_name) + " is now a link; tovik leaves it alone";
}

std::string to_compact_json(const Json& value) {
  // An indent of -1 gives one line with no spacing. The replace handler puts U+FFFD in place of
  // bytes that are not valid UTF-8, where nlohmann's default strict handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tovik_app_lib
