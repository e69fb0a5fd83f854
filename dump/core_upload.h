// Uploads a core from standard input to an FTP server, with libcurl.
//
// libcurl is loaded for the first upload instead of linked: if it were linked, every applet would take
// several times as long to start.
#pragma once

#include <curl/curl.h>

#include "common/unique_fd.h"

// The functions of libcurl that an upload needs.
struct curl_library {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_global_cleanup) global_cleanup = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

constexpr const char* curl_soname = "libcurl.so.4";

// Loads `soname` for the rest of the process's life. Returns null, or the loader's error message, which is
// valid until this thread calls the loader again; `curl` must not be used then.
const char* curl_load(const char* soname, curl_library* curl);

struct core_upload_target {
    unique_malloc<char> url;   // of the server: "ftp://USER:PASSWORD@HOST"
    unique_malloc<char> path;  // of a folder on it, as part of a URL; null: none
    long timeout_s = 0;        // for the whole upload; 0: none
};

// The name of a core in the two forms that the server gets.
struct core_upload_names {
    unique_malloc<char> url;      // special characters of the core's name are escaped, "/" too
    unique_malloc<char> command;  // "RNFR FOLDER/NAME"
};

// Returns null, or an error message: memory has run out, or the target's path or `name` has control
// characters, of which a line break would begin another command. `target.url` must not be null.
const char* core_upload_names_for(const core_upload_target& target, const char* name,
                                  core_upload_names* names);

enum class core_upload_outcome { stored, truncated, failed };

struct core_upload_result {
    core_upload_outcome outcome = core_upload_outcome::failed;  // truncated: the target's timeout
    const char* reason = nullptr;                               // unless stored; static
};

// Uploads standard input to its end as `name` and then sends RNFR with that name, deliberately without RNTO.
// Memory use does not depend on the size of the core. Without a timeout, a server that stalls blocks this
// call forever.
core_upload_result core_upload(const curl_library& curl, const core_upload_target& target, const char* name);
