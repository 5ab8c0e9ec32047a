/*
 * Checks that both libraries load with their functions bound and that a repeated call returns the
 * same cached object.
 */
#include "llm/libraries.hpp"

#include <gtest/gtest.h>

namespace tovik_llm::libraries {
namespace {

TEST(Libraries, LoadOnFirstUseWithEveryFunctionBound) {
  const auto& curl_api = curl();
  ASSERT_TRUE(curl_api) << curl_api.error();
  EXPECT_NE(curl_api->easy_setopt, nullptr);
  EXPECT_NE(curl_api->free, nullptr);
  // Calls through a bound pointer, showing it reaches libcurl's own code.
  EXPECT_STREQ(curl_api->easy_strerror(CURLE_OK), "No error");
  EXPECT_EQ(&curl(), &curl_api);  // loaded once

  const auto& secret_api = secret();
  ASSERT_TRUE(secret_api) << secret_api.error();
  EXPECT_NE(secret_api->password_lookup_sync, nullptr);
  EXPECT_NE(secret_api->error_free, nullptr);
}

}  // namespace
}  // namespace tovik_llm::libraries
