#include "server/alerts/delivery/curl_api.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <atomic>
#include <string>

#include "platform/base/mutex.h"
#include "platform/log/log.h"

namespace tallowmarch::delivery {
namespace {

Mutex loadMu;
CurlApi api TM_GUARDED_BY(loadMu);
std::atomic<const CurlApi*> loaded{nullptr};

template <typename F>
bool find(void* lib, const char* name, F* out) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) return false;
  *out = reinterpret_cast<F>(sym);
  return true;
}

Result<const CurlApi*> loadLocked() TM_REQUIRES(loadMu) {
  // Kept open for the life of the process: libcurl's global state cannot be unloaded.
  void* lib = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Error(fmt::format("{} cannot be loaded: {}", kCurlSoname, why != nullptr ? why : "?"));
  }
  CurlApi a{};
  const char* missing = nullptr;
  auto need = [&](const char* name, auto* out) {
    if (missing == nullptr && !find(lib, name, out)) missing = name;
  };
  need("curl_global_init", &a.global_init);
  need("curl_version_info", &a.version_info);
  need("curl_easy_strerror", &a.easy_strerror);
  need("curl_easy_init", &a.easy_init);
  need("curl_easy_setopt", &a.easy_setopt);
  need("curl_easy_getinfo", &a.easy_getinfo);
  need("curl_easy_cleanup", &a.easy_cleanup);
  need("curl_slist_append", &a.slist_append);
  need("curl_slist_free_all", &a.slist_free_all);
  need("curl_multi_init", &a.multi_init);
  need("curl_multi_cleanup", &a.multi_cleanup);
  need("curl_multi_add_handle", &a.multi_add_handle);
  need("curl_multi_remove_handle", &a.multi_remove_handle);
  need("curl_multi_perform", &a.multi_perform);
  need("curl_multi_poll", &a.multi_poll);
  need("curl_multi_wakeup", &a.multi_wakeup);
  need("curl_multi_info_read", &a.multi_info_read);
  need("curl_url", &a.url);
  need("curl_url_set", &a.url_set);
  need("curl_url_get", &a.url_get);
  need("curl_url_cleanup", &a.url_cleanup);
  need("curl_free", &a.free);
  if (missing != nullptr) {
    dlclose(lib);
    return Error(fmt::format("{} lacks {}", kCurlSoname, missing));
  }
  const curl_version_info_data* v = a.version_info(CURLVERSION_NOW);
  if (v == nullptr || v->version_num < kCurlMinVersion) {
    dlclose(lib);
    return Error(fmt::format("{} is version {}, older than 7.85.0", kCurlSoname,
                             v != nullptr && v->version != nullptr ? v->version : "?"));
  }
  // Once for the process, before any other libcurl call.
  if (CURLcode c = a.global_init(CURL_GLOBAL_DEFAULT); c != CURLE_OK) {
    // Left loaded: a library whose set-up ran part way must not be unmapped.
    return Error(fmt::format("curl_global_init failed: {}", a.easy_strerror(c)));
  }
  api = a;
  return &api;
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  if (const CurlApi* a = loaded.load(std::memory_order_acquire)) return a;
  MutexLock lock(&loadMu);
  if (const CurlApi* a = loaded.load(std::memory_order_relaxed)) return a;
  Result<const CurlApi*> r = loadLocked();
  if (!r.ok()) {
    TM_LOG(
        "[delivery] libcurl indisponible, aucun envoi d'alerte possible ({}): les messages "
        "restent en attente et seront réessayés",
        r.error().message());
    return r;
  }
  loaded.store(r.value(), std::memory_order_release);
  return r;
}

}  // namespace tallowmarch::delivery
