/*
 * Loads libcurl at run time with dlopen and fills a CurlApi table of function pointers by looking
 * up each exported name with dlsym. Any failure ends the run through Fatalf with the loader's
 * message. Curl() builds the table once, in a function-local static, and curl_global_init runs
 * before the table is first returned.
 */
#include "curl_api.h"

#include <dlfcn.h>

#include <string>

#include "logging.h"

namespace lumivar {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// Looks up name in the opened library and stores it, cast to the pointer type of the field passed
// in; a null symbol is fatal, so no field is left null.
template <class Function>
void Bind(void* library, const char* name, Function& function) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) Fatalf("Unable to load %s: %s", kLibrary, ::dlerror());
  function = reinterpret_cast<Function>(symbol);
}

CurlApi Load() {
  // RTLD_NOW resolves every symbol of libcurl and its dependencies here, so a broken install fails
  // at load rather than in the middle of a request.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) Fatalf("Unable to load %s: %s", kLibrary, ::dlerror());
  CurlApi api{};
  Bind(library, "curl_global_init", api.global_init);
  Bind(library, "curl_easy_init", api.easy_init);
  Bind(library, "curl_easy_cleanup", api.easy_cleanup);
  Bind(library, "curl_easy_reset", api.easy_reset);
  Bind(library, "curl_easy_perform", api.easy_perform);
  Bind(library, "curl_easy_strerror", api.easy_strerror);
  Bind(library, "curl_easy_setopt", api.easy_setopt);
  Bind(library, "curl_easy_getinfo", api.easy_getinfo);
  Bind(library, "curl_slist_append", api.slist_append);
  Bind(library, "curl_slist_free_all", api.slist_free_all);
  Bind(library, "curl_url", api.url);
  Bind(library, "curl_url_cleanup", api.url_cleanup);
  Bind(library, "curl_url_get", api.url_get);
  Bind(library, "curl_url_set", api.url_set);
  Bind(library, "curl_url_strerror", api.url_strerror);
  Bind(library, "curl_free", api.free);
  // Global state, set up once; the installer runs on one thread.
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

}  // namespace

const CurlApi& Curl() {
  // The static is initialised on the first call only; later calls return the same table without
  // loading again.
  static const CurlApi api = Load();
  return api;
}

}  // namespace lumivar
