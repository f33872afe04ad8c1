#pragma once

#include "platform/Executor.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace folivar {

// One client WebSocket connection (ws:// or wss://), used on the core executor only.
//
// open() returns at once and opens the connection in the background: name resolution, TCP
// connect, for wss a TLS handshake (system CA store, SNI, the certificate must name the host)
// and the HTTP upgrade, all within one time limit. receive() and sendText() wait for the
// opening and fail with its error, so a caller may queue work before the handshake is done.
// Failures throw boost::system::system_error.
//
// Callers may rely on: one receive() at a time gives the frames in order; sends from several
// coroutines go out one after another, never interleaved; close() sends a close frame after
// any send in progress; abort() drops the connection at once (no close frame) and makes every
// pending and later operation fail. Destroying the object drops the connection too.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Frame {
        bool binary = false;
        std::string data;  // the UTF-8 text of a text frame, the bytes of a binary frame
    };

    // Throws std::invalid_argument when the URL's scheme is not ws or wss or it has no host.
    // A received message larger than `maxMessageBytes` fails receive() (see isMessageTooLarge).
    static std::shared_ptr<WebSocket> open(boost::asio::any_io_executor executor, boost::urls::url_view url,
                                           Headers headers, std::chrono::steady_clock::duration openTimeout,
                                           std::size_t maxMessageBytes);

    // Whether a failure of receive() was a message above the limit given to open().
    static bool isMessageTooLarge(const std::exception& error);

    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The next data frame; control frames are answered and skipped.
    Task<Frame> receive();
    Task<void> sendText(std::string text);
    // Sends a close frame with `code` and no reason in the background; a pending receive()
    // then ends with an error once the peer answers (or the connection drops).
    void close(std::uint16_t code);
    void abort();

private:
    struct Streams;

    WebSocket(boost::asio::any_io_executor executor, boost::urls::url_view url, Headers headers,
              std::size_t maxMessageBytes);

    Task<void> runOpen(std::chrono::steady_clock::duration openTimeout);
    Task<void> watchOpening(std::shared_ptr<boost::asio::steady_timer> deadline);
    Task<void> runClose(std::uint16_t code);
    // Waits until the opening has finished; rethrows its failure.
    Task<void> waitUntilOpen();
    Task<void> acquireWriter();
    void releaseWriter();
    void throwIfAborted() const;

    boost::asio::any_io_executor executor_;
    bool secure_;
    std::string host_;
    std::string port_;
    std::string target_;
    Headers headers_;
    std::size_t maxMessageBytes_;
    std::unique_ptr<Streams> streams_;
    boost::asio::ip::tcp::resolver resolver_;

    bool opening_ = true;
    bool timedOut_ = false;
    bool aborted_ = false;
    std::exception_ptr openError_;
    // Never expires: waiters wake when it is cancelled (opening finished, writer released).
    boost::asio::steady_timer openedSignal_;
    bool writing_ = false;
    boost::asio::steady_timer writerSignal_;
};

}  // namespace folivar
