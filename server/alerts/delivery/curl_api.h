// libcurl, loaded into the process at its first use instead of being linked: the library and
// the TLS, Kerberos, LDAP and SSH libraries it pulls in cost a server about 5 MiB of resident
// pages from the start, and most servers never send an alert. Every libcurl call of this
// module goes through the table LoadCurl returns.
#ifndef TALLOWMARCH_SERVER_ALERTS_DELIVERY_CURL_API_H_
#define TALLOWMARCH_SERVER_ALERTS_DELIVERY_CURL_API_H_

#include <curl/curl.h>

#include "platform/base/error.h"

namespace tallowmarch::delivery {

// The distribution's libcurl, by the name of its ABI (the package depends on the library
// that provides it). Never a path: the dynamic loader's own search finds it.
inline constexpr const char* kCurlSoname = "libcurl.so.4";
// The oldest libcurl with everything the sender sets (CURLOPT_PROTOCOLS_STR).
inline constexpr unsigned kCurlMinVersion = 0x075500;  // 7.85.0

// The functions of libcurl this module calls, with libcurl's own types.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_version_info) version_info;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_free) free;
};

// The loaded library, initialised for the process (curl_global_init) by the first call that
// succeeds; later calls return the same table at once. When the library cannot be loaded, is
// older than kCurlMinVersion or lacks a function, the error says why (logged here, once per
// failed attempt) and the next call tries again, so that installing it helps without a
// restart. Thread-safe.
Result<const CurlApi*> LoadCurl();

}  // namespace tallowmarch::delivery

#endif  // TALLOWMARCH_SERVER_ALERTS_DELIVERY_CURL_API_H_
