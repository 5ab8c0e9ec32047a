/*
 * Opens a shared library by its soname on the first call of curl() or secret() and binds its
 * functions by name into a table of function pointers, caching the table or the first failure in a
 * function-local static. Library records a failed dlopen or the first symbol dlsym cannot find,
 * and finish turns any such record into an error naming the library. Library has no destructor, so
 * the handle is never closed and the bound pointers stay usable.
 */
#include "llm/libraries.hpp"

#include <dlfcn.h>

namespace tovik_llm::libraries {

namespace {

class Library {
 public:
  explicit Library(const char* soname)
      : name_(soname), handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) error_ = dlerror_text();
  }

  // Finds SYMBOL into TARGET; the first missing symbol is remembered.
  template <typename Fn>
  void bind(Fn& target, const char* symbol) {
    // Reset first, so an unbound member is always null rather than left over.
    target = nullptr;
    // After a failed dlopen, error_ already holds the dlerror text and every target stays null.
    if (!handle_) return;
    // Searches the library and the libraries it depends on.
    void* found = ::dlsym(handle_, symbol);
    // A later miss, or a dlopen failure recorded earlier, leaves error_ as it is.
    if (!found && error_.empty()) error_ = name_ + " has no " + symbol;
    target = reinterpret_cast<Fn>(found);
  }

  // Empty when everything bound.
  const std::string& error() const { return error_; }

 private:
  static std::string dlerror_text() {
    const char* text = ::dlerror();
    // dlerror returns null when no error has been recorded since its last call.
    return text ? text : "unknown error";
  }

  std::string name_;
  void* handle_;  // kept open for the life of the process
  std::string error_;
};

template <typename Api>
std::expected<Api, std::string> finish(const Library& library, const Api& api, const char* what) {
  // One missing function rejects the whole table, so callers never get a partly bound one.
  if (!library.error().empty())
    return std::unexpected("could not load " + std::string(what) + ": " + library.error());
  return api;
}

}  // namespace

const std::expected<Curl, std::string>& curl() {
  // Initialized once even under concurrent first calls; a failure is cached too, so later calls
  // return the same error without trying dlopen again.
  static const std::expected<Curl, std::string> loaded = [] {
    Library lib("libcurl.so.4");
    Curl api{};
    lib.bind(api.global_init, "curl_global_init");
    lib.bind(api.easy_init, "curl_easy_init");
    lib.bind(api.easy_setopt, "curl_easy_setopt");
    lib.bind(api.easy_perform, "curl_easy_perform");
    lib.bind(api.easy_getinfo, "curl_easy_getinfo");
    lib.bind(api.easy_cleanup, "curl_easy_cleanup");
    lib.bind(api.easy_strerror, "curl_easy_strerror");
    lib.bind(api.slist_append, "curl_slist_append");
    lib.bind(api.slist_free_all, "curl_slist_free_all");
    lib.bind(api.url, "curl_url");
    lib.bind(api.url_set, "curl_url_set");
    lib.bind(api.url_get, "curl_url_get");
    lib.bind(api.url_cleanup, "curl_url_cleanup");
    lib.bind(api.url_strerror, "curl_url_strerror");
    lib.bind(api.free, "curl_free");
    return finish(lib, api, "libcurl");
  }();
  return loaded;
}

const std::expected<Secret, std::string>& secret() {
  static const std::expected<Secret, std::string> loaded = [] {
    Library lib("libsecret-1.so.0");
    Secret api{};
    lib.bind(api.password_lookup_sync, "secret_password_lookup_sync");
    lib.bind(api.password_store_sync, "secret_password_store_sync");
    lib.bind(api.password_clear_sync, "secret_password_clear_sync");
    lib.bind(api.password_free, "secret_password_free");
    lib.bind(api.error_free, "g_error_free");
    return finish(lib, api, "libsecret");
  }();
  return loaded;
}

}  // namespace tovik_llm::libraries
