#include "sdk_api/curl_library.h"

#include <dlfcn.h>

namespace corvanta::sdk_api {
namespace {

// The soname of the ABI that <curl/curl.h> describes.
constexpr const char* kSoname = "libcurl.so.4";

const CurlLibrary* load() {
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  static CurlLibrary lib;
  bool complete = true;
  const auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
    complete = complete && fn;
  };
  bind(lib.easy_init, "curl_easy_init");
  bind(lib.easy_cleanup, "curl_easy_cleanup");
  bind(lib.easy_setopt, "curl_easy_setopt");
  bind(lib.easy_perform, "curl_easy_perform");
  bind(lib.easy_getinfo, "curl_easy_getinfo");
  bind(lib.easy_strerror, "curl_easy_strerror");
  bind(lib.slist_append, "curl_slist_append");
  bind(lib.slist_free_all, "curl_slist_free_all");
  bind(lib.url, "curl_url");
  bind(lib.url_cleanup, "curl_url_cleanup");
  bind(lib.url_set, "curl_url_set");
  bind(lib.url_get, "curl_url_get");
  bind(lib.url_strerror, "curl_url_strerror");
  bind(lib.free, "curl_free");
  using GlobalInit = decltype(&::curl_global_init);
  const auto global_init = reinterpret_cast<GlobalInit>(::dlsym(handle, "curl_global_init"));
  if (!complete || !global_init || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &lib;
}

}  // namespace

const CurlLibrary* curl_library() {
  static const CurlLibrary* const lib = load();
  return lib;
}

}  // namespace corvanta::sdk_api
