// Sending a core that arrives on standard input to an FTP server.
//
// libcurl does the work. It is loaded when the first upload needs it and not linked: a program that is linked
// with it takes several times longer to start, whatever it does.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

// The calls of libcurl that an upload takes.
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

// Loads `soname` for the rest of the process' life. Returns "", or what the loader says is wrong with it;
// `curl` is not to be used then.
std::string curl_load(const char* soname, curl_library& curl);

struct core_upload_target {
    std::string url;     // of the server, "ftp://USER:PASSWORD@HOST"
    std::string path;    // of a folder there, as it stands in a URL; may be empty
    long timeout_s = 0;  // for the whole upload; 0: no limit
};

// The name `name` in the target's folder as a URL and as the FTP command that names it to the server.
struct core_upload_names {
    std::string url;  // what is special in a URL is escaped in `name`, its "/" too, so that it stays whole
    std::string command;  // "RNFR FOLDER/NAME"
};

// False when there is no such command: one with control characters in it could hold further commands.
bool core_upload_names_for(const core_upload_target& target, std::string_view name, core_upload_names& names);

enum class core_upload_outcome { stored, truncated, failed };

struct core_upload_result {
    core_upload_outcome outcome = core_upload_outcome::failed;  // truncated: the time was up
    std::string reason;                                         // of a failure
};

// Uploads standard input to its end under `name`, then has the server look at the name with RNFR, to which no
// RNTO follows. Memory use doesn't depend on the core's size. Without a time limit a server that stalls holds
// this call for as long as it likes.
core_upload_result core_upload(const curl_library& curl, const core_upload_target& target,
                               std::string_view name);
