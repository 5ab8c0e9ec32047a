// libcurl and libsecret, loaded when first needed rather than at start-up:
// together they pull some forty shared libraries into the process, which a
// tool-server run that never reaches the gateway or the keychain should not
// wait for.
#pragma once

#include <curl/curl.h>
#include <libsecret/secret.h>

#include <expected>
#include <string>

namespace tovik_llm::libraries {

struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

struct Secret {
  decltype(&::secret_password_lookup_sync) password_lookup_sync;
  decltype(&::secret_password_store_sync) password_store_sync;
  decltype(&::secret_password_clear_sync) password_clear_sync;
  decltype(&::secret_password_free) password_free;
  decltype(&::g_error_free) error_free;
};

// The library's functions, loaded on the first call (thread-safe), or why
// the library could not be loaded.
const std::expected<Curl, std::string>& curl();
const std::expected<Secret, std::string>& secret();

}  // namespace tovik_llm::libraries
