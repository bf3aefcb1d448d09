#include "net/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace kw::net {

namespace {

struct Loaded {
    CurlLibrary functions{};
    std::string error;  // empty when loaded
};

template <typename Fn>
bool find(void* handle, const char* name, Fn& out, std::string& error) {
    out = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (!out && error.empty()) error = std::string("libcurl has no ") + name;
    return out != nullptr;
}

Loaded open_curl() {
    Loaded l;
    // Kept open for the life of the process: handles made by it may live until exit.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = ::dlerror();
        l.error = std::string("cannot load libcurl: ") + (e ? e : "unknown error");
        return l;
    }
    CurlLibrary& f = l.functions;
    std::string& e = l.error;
    find(handle, "curl_global_init", f.global_init, e);
    find(handle, "curl_easy_init", f.easy_init, e);
    find(handle, "curl_easy_cleanup", f.easy_cleanup, e);
    find(handle, "curl_easy_reset", f.easy_reset, e);
    find(handle, "curl_easy_setopt", f.easy_setopt, e);
    find(handle, "curl_easy_getinfo", f.easy_getinfo, e);
    find(handle, "curl_easy_strerror", f.easy_strerror, e);
    find(handle, "curl_multi_init", f.multi_init, e);
    find(handle, "curl_multi_cleanup", f.multi_cleanup, e);
    find(handle, "curl_multi_setopt", f.multi_setopt, e);
    find(handle, "curl_multi_add_handle", f.multi_add_handle, e);
    find(handle, "curl_multi_remove_handle", f.multi_remove_handle, e);
    find(handle, "curl_multi_perform", f.multi_perform, e);
    find(handle, "curl_multi_poll", f.multi_poll, e);
    find(handle, "curl_multi_wakeup", f.multi_wakeup, e);
    find(handle, "curl_multi_info_read", f.multi_info_read, e);
    find(handle, "curl_multi_strerror", f.multi_strerror, e);
    find(handle, "curl_share_init", f.share_init, e);
    find(handle, "curl_share_cleanup", f.share_cleanup, e);
    find(handle, "curl_share_setopt", f.share_setopt, e);
    find(handle, "curl_slist_append", f.slist_append, e);
    find(handle, "curl_slist_free_all", f.slist_free_all, e);
    if (e.empty() && f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) e = "libcurl failed to initialise";
    return l;
}

}  // namespace

const CurlLibrary* curl_library(std::string& why) {
    static const Loaded loaded = open_curl();
    if (!loaded.error.empty()) {
        why = loaded.error;
        return nullptr;
    }
    return &loaded.functions;
}

}  // namespace kw::net
