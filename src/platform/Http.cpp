/*
 * Fetches a URL by a blocking libcurl transfer on the worker pool while the calling coroutine
 * waits. Both public calls share one transfer routine and differ in the sink they hand it: one
 * appends to a string, the other writes to a file. The routine enforces the size limit and turns
 * transport failures into HttpError, which reaches the caller through the co_await.
 */
#include "platform/Http.h"

#include "platform/WorkerPool.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

namespace folivar {

namespace {

constexpr long timeoutSeconds = 60;

void initialiseCurlOnce() {
    // Transfers may start on several threads at once, while libcurl's global set-up must run once,
    // before the first handle is made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string tooLargeText(std::uint64_t limit) {
    return "Response body larger than " + std::to_string(limit) + " bytes";
}

// One transfer: the body goes to `sink`, which returns false to stop it. Returns the
// status code; throws HttpError for transport failures.
long transfer(const std::string& url, std::uint64_t maxBodyBytes,
              const std::function<bool(std::string_view)>& sink) {
    initialiseCurlOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw HttpError("Could not start an HTTP transfer");
    CURL* curl = handle.get();

    // The write callback can only answer with a byte count, so it notes here why it stopped the
    // transfer.
    struct Receiver {
        const std::function<bool(std::string_view)>* sink;
        std::uint64_t limit;
        std::uint64_t received = 0;
        bool tooLarge = false;
        bool sinkFailed = false;
    } receiver{&sink, maxBodyBytes};

    // The unary plus makes a plain function pointer of the lambda; curl_easy_setopt takes variadic
    // arguments and could not convert it.
    auto write = +[](char* data, size_t size, size_t count, void* context) -> size_t {
        auto& state = *static_cast<Receiver*>(context);
        size_t bytes = size * count;
        // The sink never sees a piece that crosses the limit. With a limit of 10 and 8 received, 2
        // more bytes pass and 3 stop the transfer.
        if (state.received + bytes > state.limit) {
            state.tooLarge = true;
            return 0;
        }
        state.received += bytes;
        if (!(*state.sink)(std::string_view(data, bytes))) {
            state.sinkFailed = true;
            return 0;
        }
        return bytes;
    };

    // Called about once a second even while nothing arrives: a transfer gives up when the
    // application quits rather than holding its quit for up to the time-outs.
    auto progress = +[](void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        // Any value but 0 makes libcurl abort the transfer.
        return WorkerPool::isClosed() ? 1 : 0;
    };

    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for time-outs, which is unsuited to a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    // Gives up after 60 seconds below one byte per second. There is no limit on the total time, so
    // a slow but steady download can finish.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeoutSeconds);
    // Refuses a body whose announced size is over the limit before it is read; the count in the
    // write callback covers bodies that announce none.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBodyBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    // The progress callback is called only when this is switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    CURLcode result = curl_easy_perform(curl);
    // The receiver's flags are looked at first, because libcurl reports a stopped write callback
    // only as a general write error.
    if (receiver.tooLarge || result == CURLE_FILESIZE_EXCEEDED) throw HttpError(tooLargeText(maxBodyBytes));
    if (receiver.sinkFailed) throw HttpError("Could not write the downloaded data");
    if (result != CURLE_OK) {
        std::string text = curl_easy_strerror(result);
        if (errorText[0] != '\0') text += std::string(": ") + errorText;
        throw HttpError(text);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

Task<HttpResponse> Http::get(std::string url, std::uint64_t maxBodyBytes) {
    // Named before the co_await: see Task.
    auto work = [url = std::move(url), maxBodyBytes] {
        HttpResponse response;
        response.status = transfer(url, maxBodyBytes, [&](std::string_view data) {
            response.body.append(data);
            return true;
        });
        return response;
    };
    HttpResponse response = co_await runOnWorkerPool(std::move(work));
    co_return response;
}

Task<long> Http::download(std::string url, std::filesystem::path file, std::uint64_t maxBodyBytes) {
    auto work = [url = std::move(url), file = std::move(file), maxBodyBytes] {
        std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wb"));
        // Thrown outside the try block, so a file that could not be opened is not removed either.
        if (!out) {
            throw std::filesystem::filesystem_error("Cannot create download file", file,
                                                    std::error_code(errno, std::generic_category()));
        }
        try {
            long status = transfer(url, maxBodyBytes, [&](std::string_view data) {
                return std::fwrite(data.data(), 1, data.size(), out.get()) == data.size();
            });
            // Buffered bytes may reach the file only at the close, so a full disk can show up
            // here. release() keeps the closer from closing the file a second time.
            if (std::fclose(out.release()) != 0) throw HttpError("Could not write the downloaded data");
            return status;
        } catch (...) {
            // Closes the file before its removal; does nothing when the close above was what
            // failed.
            out.reset();
            std::error_code ignored;
            // The error code overload keeps a failed removal from replacing the error being
            // rethrown.
            std::filesystem::remove(file, ignored);
            throw;
        }
    };
    long status = co_await runOnWorkerPool(std::move(work));
    co_return status;
}

}  // namespace folivar
