/*
 * Resolves libcurl's functions at run time and hands callers one shared table of pointers to them.
 * The first curl_library() call runs load(), which binds the names and then runs curl_global_init;
 * later calls return the stored result.
 */
#include "sdk_api/curl_library.h"

#include "base/shared_library.h"

namespace corvanta::sdk_api {
namespace {

// The soname of the ABI that <curl/curl.h> describes.
constexpr const char* kSoname = "libcurl.so.4";

const CurlLibrary* load() {
  base::SharedLibrary so(kSoname);
  // Static, because the pointer returned below outlives this call.
  static CurlLibrary lib;
  so.bind(lib.easy_init, "curl_easy_init");
  so.bind(lib.easy_cleanup, "curl_easy_cleanup");
  so.bind(lib.easy_setopt, "curl_easy_setopt");
  so.bind(lib.easy_perform, "curl_easy_perform");
  so.bind(lib.easy_getinfo, "curl_easy_getinfo");
  so.bind(lib.easy_strerror, "curl_easy_strerror");
  so.bind(lib.slist_append, "curl_slist_append");
  so.bind(lib.slist_free_all, "curl_slist_free_all");
  so.bind(lib.url, "curl_url");
  so.bind(lib.url_cleanup, "curl_url_cleanup");
  so.bind(lib.url_set, "curl_url_set");
  so.bind(lib.url_get, "curl_url_get");
  so.bind(lib.url_strerror, "curl_url_strerror");
  so.bind(lib.free, "curl_free");
  so.bind(lib.multi_init, "curl_multi_init");
  so.bind(lib.multi_cleanup, "curl_multi_cleanup");
  so.bind(lib.multi_setopt, "curl_multi_setopt");
  so.bind(lib.multi_add_handle, "curl_multi_add_handle");
  so.bind(lib.multi_remove_handle, "curl_multi_remove_handle");
  so.bind(lib.multi_socket_action, "curl_multi_socket_action");
  so.bind(lib.multi_info_read, "curl_multi_info_read");
  decltype(&::curl_global_init) global_init = nullptr;
  so.bind(global_init, "curl_global_init");
  // The completeness test comes first, so an incomplete binding returns before global_init is
  // called.
  if (!so.complete() || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &lib;
}

}  // namespace

const CurlLibrary* curl_library() {
  // The static initialiser runs load() once, and concurrent first callers wait for it. A failure
  // is kept too: after one nullptr, later calls also get nullptr without another attempt.
  static const CurlLibrary* const lib = load();
  return lib;
}

}  // namespace corvanta::sdk_api
