#pragma once

#include "platform/Executor.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace folivar {

// A failed HTTP transfer: no connection, TLS failure, time-out, an answer larger than the
// caller's limit, or a local file that could not be written. what() is a readable English
// text (libcurl's description and its detail).
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One answer to a GET: its status code (0 when the answer was not an HTTP answer) and body.
struct HttpResponse {
    long status = 0;
    std::string body;
};

// Plain HTTP(S) GETs with libcurl: redirects followed, the system's proxy settings and CA
// certificates, a connect time-out and an idle time-out of 60 seconds each. Only http and
// https addresses are fetched (also after a redirect). Each transfer runs on the worker
// pool; the awaiting coroutine resumes on its own executor. Every status code counts as a
// finished transfer (callers judge it); only transport failures throw HttpError.
class Http {
public:
    // Reads the whole body into memory. A body larger than `maxBodyBytes` fails the transfer.
    static Task<HttpResponse> get(std::string url, std::uint64_t maxBodyBytes);

    // Writes the body to `file` (created or truncated) and returns the status code. A body
    // larger than `maxBodyBytes` fails the transfer; the partial file is then removed.
    static Task<long> download(std::string url, std::filesystem::path file, std::uint64_t maxBodyBytes);
};

}  // namespace folivar
