/*
 * Registers the account commands the shell calls by name: starting an e-mail sign-in, polling
 * until the gateway returns a session token, reporting account and session state, and signing out.
 * Each command takes the gateway base from the keychain module, and where a session exists, the
 * token it holds. A successful poll and every completed sign-out change that token and then emit
 * the changed event. Gateway failures become text through gateway_error_to_string.
 * is_openable_sign_in_link decides which reply links reach the system's link handler.
 */
#include "app/account_commands.hpp"

#include <array>
#include <optional>
#include <utility>

#include "app/views.hpp"
#include "core/text.hpp"
#include "llm/account.hpp"
#include "llm/keychain.hpp"

namespace tovik_app_lib {

namespace {

namespace account = tovik_llm::account;
namespace keychain = tovik_llm::keychain;

// Turns a gateway error into the command's failure text; the tests see it begin with phrases such
// as "the model request failed: ".
std::unexpected<std::string> gateway_failure(const tovik_core::model::LlmError& error) {
  return std::unexpected(gateway_error_to_string(error));
}

CommandResult sign_in_start(CommandContext& context, const Args& args) {
  const std::string email = TOVIK_TRY(args.string("email"));
  const std::string base = keychain::gateway_base();
  auto started = account::start_sign_in(base, tovik_core::text::trim(email));
  if (!started) return gateway_failure(started.error());
  // The gateway's reply decides what is opened, so only a web page is.
  if (started->link && is_openable_sign_in_link(*started->link))
    (void)context.shell.open_url(*started->link);
  // The view is returned whether or not a link was opened, so a refused or missing link still
  // gives the caller the nonce.
  return sign_in_start_view(*started);
}

CommandResult sign_in_poll(CommandContext& context, const Args& args) {
  // The nonce is passed on exactly as given, untrimmed, unlike the address in sign_in_start.
  const std::string nonce = TOVIK_TRY(args.string("nonce"));
  auto polled = account::poll_sign_in(keychain::gateway_base(), nonce);
  if (!polled) return gateway_failure(polled.error());
  // A reply that is not ready, or is ready without a token, answers false and leaves the keychain
  // untouched.
  if (!polled->ready || !polled->session_token) return Json(false);
  // A failed keychain write returns before the event, so the changed event follows only a stored
  // token.
  TOVIK_TRY_VOID(keychain::store_session_token(*polled->session_token));
  emit_changed(context.shell);
  return Json(true);
}

CommandResult account_status(CommandContext&, const Args&) {
  const std::optional<std::string> token = keychain::session_token();
  // Without a token the gateway is never asked.
  if (!token) return account_state_view("signed-out", std::nullopt);
  auto status = account::account_status(keychain::gateway_base(), *token);
  // Any gateway failure, including a rejected token such as a 401, reads as unreachable rather
  // than signed out.
  if (!status) return account_state_view("unreachable", std::nullopt);
  return account_state_view("active", *status);
}

CommandResult session_status(CommandContext&, const Args&) {
  // Checks only that a token exists locally; the gateway is not asked whether it is still valid.
  return Json(keychain::session_token().has_value());
}

CommandResult sign_out(CommandContext& context, const Args&) {
  // The gateway's sign-out result is discarded, so a failing gateway still ends the local session.
  if (const auto token = keychain::session_token())
    account::sign_out(keychain::gateway_base(), *token);
  // Clearing runs even when no token was found; with nothing stored it still succeeds and the
  // event is still emitted.
  TOVIK_TRY_VOID(keychain::clear_session_token());
  emit_changed(context.shell);
  return Json(nullptr);
}

// The names here are the ones callers use; account_commands hands this table out as a span.
constexpr std::array kCommands = {
    Command{"sign_in_start", sign_in_start},   Command{"sign_in_poll", sign_in_poll},
    Command{"account_status", account_status}, Command{"session_status", session_status},
    Command{"sign_out", sign_out},
};

// Only the compared prefix of TEXT is lowercased, so PREFIX must already be lowercase ASCII.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         tovik_core::text::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

bool is_loopback_host(std::string_view host) {
  const std::string lower = tovik_core::text::ascii_lower(host);
  if (lower == "localhost" || lower == "[::1]") return true;
  if (!lower.starts_with("127.")) return false;
  // A dotted IPv4 address in 127.0.0.0/8, not a name that merely begins so.
  int dots = 0;
  for (char c : lower) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

std::span<const Command> account_commands() { return kCommands; }

std::string gateway_error_to_string(const tovik_core::model::LlmError& error) {
  return error.to_string();
}

// A space, DEL or any control character anywhere refuses the link, so a link carrying a newline
// and more text after it is never opened.
bool is_openable_sign_in_link(std::string_view link) {
  for (unsigned char c : link) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  if (starts_with_ignoring_case(link, "https://")) return link.size() > 8;
  if (!starts_with_ignoring_case(link, "http://")) return false;
  std::string_view authority = link.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host keeps its brackets so it can compare with "[::1]"; an unclosed bracket
  // is refused.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return is_loopback_host(host);
}

}  // namespace tovik_app_lib
