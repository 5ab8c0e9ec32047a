// Early return for std::expected, one line per fallible step.
#pragma once

#include <expected>
#include <utility>

// One line per fallible step: evaluates EXPR (a std::expected); on failure
// returns its error from the enclosing function, else yields the value.
#define TOVIK_TRY(expr)                                                                   \
  ({                                                                                      \
    auto&& tovik_try_result_ = (expr);                                                    \
    if (!tovik_try_result_) return std::unexpected(std::move(tovik_try_result_).error()); \
    std::move(*tovik_try_result_);                                                        \
  })

// The same for a std::expected<void, E>.
#define TOVIK_TRY_VOID(expr)                                                              \
  do {                                                                                    \
    auto&& tovik_try_result_ = (expr);                                                    \
    if (!tovik_try_result_) return std::unexpected(std::move(tovik_try_result_).error()); \
  } while (0)
