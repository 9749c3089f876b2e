// libcurl, loaded at its first use. Debian's libcurl brings some thirty
// shared libraries with it; mapping and relocating them cost more than the
// rest of a start-up, so runs that send nothing (help, option errors, an
// invalid action) never load them.
#pragma once

#include <curl/curl.h>

namespace lumivar {

// The libcurl functions the HTTP client uses. The variadic ones are called
// with arguments of exactly the type each option takes.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* easy);
  void (*easy_reset)(CURL* easy);
  CURLcode (*easy_perform)(CURL* easy);
  const char* (*easy_strerror)(CURLcode code);
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  curl_slist* (*slist_append)(curl_slist* list, const char* line);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* url);
  CURLUcode (*url_get)(const CURLU* url, CURLUPart part, char** text, unsigned int flags);
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* text, unsigned int flags);
  const char* (*url_strerror)(CURLUcode code);
  void (*free)(void* text);
};

// Loads libcurl and its global state on the first call. A host without
// libcurl ends the run with a fatal line, as a missing library would have
// ended it at start.
const CurlApi& Curl();

}  // namespace lumivar
