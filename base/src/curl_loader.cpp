#include "wovo/base/curl_loader.h"

// These definitions replace libcurl's GCC type-checking macros by real functions.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

// Every curl_* function the program uses is defined here with libcurl's own signature and
// forwards to the library, opened on the first call. When it cannot be opened, each function
// fails the way libcurl itself reports failure (a null handle, an error code), so the callers'
// own error paths apply: no download starts and no URL parses, so no page is admitted.

namespace {

using wovo::kCurlLibrary;

struct Api {
// The header's own declarations give each pointer its type.
// clang-format off
#define WOVO_CURL_FUNCTIONS(X) \
    X(curl_global_init) \
    X(curl_global_cleanup) \
    X(curl_free) \
    X(curl_slist_append) \
    X(curl_slist_free_all) \
    X(curl_easy_init) \
    X(curl_easy_cleanup) \
    X(curl_easy_setopt) \
    X(curl_easy_getinfo) \
    X(curl_easy_strerror) \
    X(curl_multi_init) \
    X(curl_multi_cleanup) \
    X(curl_multi_add_handle) \
    X(curl_multi_remove_handle) \
    X(curl_multi_perform) \
    X(curl_multi_poll) \
    X(curl_multi_wakeup) \
    X(curl_multi_info_read) \
    X(curl_multi_strerror) \
    X(curl_url) \
    X(curl_url_cleanup) \
    X(curl_url_set) \
    X(curl_url_get) \
    X(curl_url_strerror)
// clang-format on
#define WOVO_CURL_POINTER(name) decltype(&::name) name = nullptr;
    WOVO_CURL_FUNCTIONS(WOVO_CURL_POINTER)
#undef WOVO_CURL_POINTER
    bool loaded = false;
};

const Api& api() {
    static Api api;
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", kCurlLibrary, dlerror());
            return;
        }
        bool complete = true;
#define WOVO_CURL_RESOLVE(name)                                            \
    api.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
    complete = complete && api.name != nullptr;
        WOVO_CURL_FUNCTIONS(WOVO_CURL_RESOLVE)
#undef WOVO_CURL_RESOLVE
        if (!complete) {
            std::fprintf(stderr, "cannot load %s: a function is missing\n", kCurlLibrary);
            return;
        }
        api.loaded = true;
    });
    return api;
}

const char* unavailable() { return "libcurl is not available"; }

}  // namespace

namespace wovo {

void preload_curl() { (void)api(); }

}  // namespace wovo

extern "C" {

CURLcode curl_global_init(long flags) {
    return api().loaded ? api().curl_global_init(flags) : CURLE_FAILED_INIT;
}
void curl_global_cleanup() {
    if (api().loaded) api().curl_global_cleanup();
}
void curl_free(void* p) {
    if (api().loaded) api().curl_free(p);
}
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return api().loaded ? api().curl_slist_append(list, text) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
    if (api().loaded) api().curl_slist_free_all(list);
}
CURL* curl_easy_init() { return api().loaded ? api().curl_easy_init() : nullptr; }
void curl_easy_cleanup(CURL* easy) {
    if (api().loaded) api().curl_easy_cleanup(easy);
}

// The one argument after the option is a long, a pointer, a function pointer or a curl_off_t,
// told apart by the option's number range as libcurl itself does.
CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
    if (!api().loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = api().curl_easy_setopt(easy, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = api().curl_easy_setopt(easy, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using Function = void (*)();
        code = api().curl_easy_setopt(easy, option, va_arg(args, Function));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = api().curl_easy_setopt(easy, option, va_arg(args, curl_off_t));
    } else {
        code = api().curl_easy_setopt(easy, option, va_arg(args, void*));
    }
    va_end(args);
    return code;
}

// Every information item is written through a pointer.
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
    if (!api().loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    const CURLcode code = api().curl_easy_getinfo(easy, info, va_arg(args, void*));
    va_end(args);
    return code;
}
const char* curl_easy_strerror(CURLcode code) {
    return api().loaded ? api().curl_easy_strerror(code) : unavailable();
}
CURLM* curl_multi_init() { return api().loaded ? api().curl_multi_init() : nullptr; }
CURLMcode curl_multi_cleanup(CURLM* multi) {
    return api().loaded ? api().curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    return api().loaded ? api().curl_multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    return api().loaded ? api().curl_multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    return api().loaded ? api().curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms,
                          int* ready) {
    return api().loaded ? api().curl_multi_poll(multi, extra, count, timeout_ms, ready)
                        : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_wakeup(CURLM* multi) {
    return api().loaded ? api().curl_multi_wakeup(multi) : CURLM_BAD_HANDLE;
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
    return api().loaded ? api().curl_multi_info_read(multi, queued) : nullptr;
}
const char* curl_multi_strerror(CURLMcode code) {
    return api().loaded ? api().curl_multi_strerror(code) : unavailable();
}
CURLU* curl_url() { return api().loaded ? api().curl_url() : nullptr; }
void curl_url_cleanup(CURLU* url) {
    if (api().loaded) api().curl_url_cleanup(url);
}
CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
    return api().loaded ? api().curl_url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
    return api().loaded ? api().curl_url_get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}
const char* curl_url_strerror(CURLUcode code) {
    return api().loaded ? api().curl_url_strerror(code) : unavailable();
}

}  // extern "C"
