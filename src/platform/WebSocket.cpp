/*
 * Runs a WebSocket client connection over plain TCP or TLS as coroutines on one executor. open()
 * starts runOpen(), which resolves, connects, secures and upgrades while watchOpening() holds it
 * to a deadline; receive(), sendText() and runClose() first wait for its outcome in
 * waitUntilOpen(). Writes and the closing handshake take turns through acquireWriter() and
 * releaseWriter(). The state flags have no lock, so the code relies on the executor running its
 * handlers one at a time.
 */
#include "platform/WebSocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <optional>
#include <stdexcept>

namespace folivar {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The constructor sets one of the two streams. Their types differ, hence the templates below and
// the branches in the callers; tcp() gives the layer they share.
struct WebSocket::Streams {
    using Plain = websocket::stream<beast::tcp_stream>;
    using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    std::optional<Plain> plain;
    std::optional<Secure> secure;
    beast::flat_buffer buffer;

    beast::tcp_stream& tcp() { return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure); }
};

namespace {

// Peers are checked against the system's CA store; one context serves every connection.
ssl::context& tlsContext() {
    static ssl::context context = [] {
        ssl::context made(ssl::context::tls_client);
        made.set_default_verify_paths();
        made.set_verify_mode(ssl::verify_peer);
        return made;
    }();
    return context;
}

bool isAddressLiteral(const std::string& host) {
    boost::system::error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

// Has to run before the upgrade handshake, which uses the decorator and the timeouts. The
// decorator holds its own copy of the headers because the stream keeps it. A message above
// maxMessageBytes makes the read fail with the error isMessageTooLarge() looks for.
template <class Stream>
void prepareUpgrade(Stream& ws, const WebSocket::Headers& headers, std::size_t maxMessageBytes) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.read_message_max(maxMessageBytes);
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
}

// async_read appends to the buffer, so leftovers of a failed read have to go first. The frame's
// flag is true for binary messages, and its bytes are a copy that outlives the second clear.
template <class Stream>
Task<WebSocket::Frame> readFrame(Stream& ws, beast::flat_buffer& buffer) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
    WebSocket::Frame frame{!ws.got_text(), beast::buffers_to_string(buffer.data())};
    buffer.clear();
    co_return frame;
}

// The write refers to the caller's string, which must live until it completes; sendText() keeps it
// in its coroutine frame.
template <class Stream>
Task<void> writeText(Stream& ws, const std::string& text) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
}

template <class Stream>
Task<void> closeStream(Stream& ws, std::uint16_t code) {
    co_await ws.async_close(websocket::close_reason(code), asio::use_awaitable);
}

[[noreturn]] void throwCode(asio::error::basic_errors code) {
    throw boost::system::system_error(boost::system::error_code(code, boost::system::system_category()));
}

}  // namespace

std::shared_ptr<WebSocket> WebSocket::open(asio::any_io_executor executor, boost::urls::url_view url, Headers headers,
                                           std::chrono::steady_clock::duration openTimeout,
                                           std::size_t maxMessageBytes) {
    // A bad URL throws here, before a coroutine starts; network failures surface later, from
    // waitUntilOpen().
    std::shared_ptr<WebSocket> socket(new WebSocket(executor, url, std::move(headers), maxMessageBytes));
    asio::co_spawn(executor, socket->runOpen(openTimeout), asio::detached);
    return socket;
}

bool WebSocket::isMessageTooLarge(const std::exception& error) {
    auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system && system->code() == websocket::error::message_too_big;
}

// Copies what it needs out of url, so the view need not outlive the call. The two signals are
// timers set to the far end of time: cancelling one wakes its waiters.
WebSocket::WebSocket(asio::any_io_executor executor, boost::urls::url_view url, Headers headers,
                     std::size_t maxMessageBytes)
    : executor_(executor),
      secure_(url.scheme_id() == boost::urls::scheme::wss),
      headers_(std::move(headers)),
      maxMessageBytes_(maxMessageBytes),
      streams_(std::make_unique<Streams>()),
      resolver_(executor),
      openedSignal_(executor, std::chrono::steady_clock::time_point::max()),
      writerSignal_(executor, std::chrono::steady_clock::time_point::max()) {
    if (url.scheme_id() != boost::urls::scheme::ws && url.scheme_id() != boost::urls::scheme::wss)
        throw std::invalid_argument("WebSocket URL scheme must be ws or wss");
    if (!url.has_authority() || url.host().empty()) throw std::invalid_argument("WebSocket URL has no host");
    // An IPv6 literal is written with brackets in the URL and without them for the resolver.
    host_ = url.host_type() == boost::urls::host_type::ipv6 ? url.host_address() : url.host();
    port_ = url.has_port() ? std::string(url.port()) : (secure_ ? "443" : "80");
    target_ = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) target_ += "?" + std::string(url.encoded_query());

    if (secure_) {
        streams_->secure.emplace(executor, tlsContext());
    } else {
        streams_->plain.emplace(executor);
    }
}

WebSocket::~WebSocket() = default;

Task<void> WebSocket::runOpen(std::chrono::steady_clock::duration openTimeout) {
    auto self = shared_from_this();
    auto deadline = std::make_shared<asio::steady_timer>(executor_, openTimeout);
    asio::co_spawn(executor_, watchOpening(deadline), asio::detached);
    // The Host header names the port when it is not the scheme's own.
    const std::string hostHeader = std::string(host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) +
                                   ((port_ == (secure_ ? "443" : "80")) ? "" : ":" + port_);
    try {
        auto endpoints = co_await resolver_.async_resolve(host_, port_, asio::use_awaitable);
        // An abort can arrive when a step has already succeeded and its result is queued;
        // cancelling would miss that, so the flag is tested after each step.
        throwIfAborted();
        co_await streams_->tcp().async_connect(endpoints, asio::use_awaitable);
        throwIfAborted();
        if (streams_->secure) {
            auto& tls = streams_->secure->next_layer();
            if (!isAddressLiteral(host_) && !SSL_set_tlsext_host_name(tls.native_handle(), host_.c_str()))
                throw boost::system::system_error(
                    boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
            // A valid chain alone would also accept another host's certificate, so the name is
            // checked too. The callback has to be in place before the handshake.
            tls.set_verify_callback(ssl::host_name_verification(host_));
            co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
            throwIfAborted();
            prepareUpgrade(*streams_->secure, headers_, maxMessageBytes_);
            co_await streams_->secure->async_handshake(hostHeader, target_, asio::use_awaitable);
        } else {
            prepareUpgrade(*streams_->plain, headers_, maxMessageBytes_);
            co_await streams_->plain->async_handshake(hostHeader, target_, asio::use_awaitable);
        }
        throwIfAborted();
    } catch (const boost::system::system_error&) {
        // watchOpening() ends a late attempt by closing the socket, which fails the pending step
        // with another error; timedOut_ turns that into timed_out.
        openError_ = timedOut_ ? std::make_exception_ptr(boost::system::system_error(
                                     boost::system::error_code(asio::error::timed_out, boost::system::system_category())))
                               : std::current_exception();
    }
    // opening_ has to be false before the signal, or woken waiters would wait again. Cancelling
    // the deadline lets the watcher, which holds the socket alive, end now.
    opening_ = false;
    deadline->cancel();
    openedSignal_.cancel();
    if (openError_) abort();
}

Task<void> WebSocket::watchOpening(std::shared_ptr<asio::steady_timer> deadline) {
    auto self = shared_from_this();
    boost::system::error_code error;
    co_await deadline->async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error || !opening_) co_return;  // the opening finished in time
    timedOut_ = true;
    resolver_.cancel();
    streams_->tcp().close();
}

// Waiters get the same stored error. It is tested before aborted_, because a failed opening aborts
// too and would otherwise hide timed_out behind operation_aborted.
Task<void> WebSocket::waitUntilOpen() {
    while (opening_) {
        boost::system::error_code ignored;
        co_await openedSignal_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (openError_) std::rethrow_exception(openError_);
    throwIfAborted();
}

void WebSocket::throwIfAborted() const {
    if (aborted_) throwCode(asio::error::operation_aborted);
}

Task<WebSocket::Frame> WebSocket::receive() {
    auto self = shared_from_this();
    co_await waitUntilOpen();
    if (streams_->plain) co_return co_await readFrame(*streams_->plain, streams_->buffer);
    co_return co_await readFrame(*streams_->secure, streams_->buffer);
}

// A stream takes one write at a time. releaseWriter() wakes all waiters; the first to run sets
// writing_ and the rest wait again. After an abort they leave once the current writer has
// released.
Task<void> WebSocket::acquireWriter() {
    while (writing_) {
        boost::system::error_code ignored;
        co_await writerSignal_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    throwIfAborted();
    writing_ = true;
}

void WebSocket::releaseWriter() {
    writing_ = false;
    writerSignal_.cancel();
}

Task<void> WebSocket::sendText(std::string text) {
    auto self = shared_from_this();
    co_await waitUntilOpen();
    co_await acquireWriter();
    try {
        if (streams_->plain) {
            co_await writeText(*streams_->plain, text);
        } else {
            co_await writeText(*streams_->secure, text);
        }
    } catch (...) {
        // Without this a failed write would leave writing_ set and later senders waiting for good.
        releaseWriter();
        throw;
    }
    releaseWriter();
}

// Returns at once; runClose() does the work. If two closes overlap, the second waits for the
// writer's turn, finds aborted_ set and ends.
void WebSocket::close(std::uint16_t code) {
    if (aborted_) return;
    if (opening_) {
        // No close frame can be sent before the upgrade; drop the attempt instead.
        abort();
        return;
    }
    asio::co_spawn(executor_, runClose(code), asio::detached);
}

Task<void> WebSocket::runClose(std::uint16_t code) {
    auto self = shared_from_this();
    try {
        co_await waitUntilOpen();
        co_await acquireWriter();
    } catch (const boost::system::system_error&) {
        co_return;  // the connection is already gone
    }
    try {
        if (streams_->plain) {
            co_await closeStream(*streams_->plain, code);
        } else {
            co_await closeStream(*streams_->secure, code);
        }
    } catch (const boost::system::system_error&) {
        // The peer went away first; there is nobody left to tell.
    }
    // Senders woken here resume after abort() has set aborted_, so they fail instead of writing
    // behind the close frame.
    releaseWriter();
    abort();
}

// Closing the socket makes pending reads and writes fail. openedSignal_ is left alone: a runOpen()
// still under way fails at its current step and signals it.
void WebSocket::abort() {
    if (aborted_) return;
    aborted_ = true;
    resolver_.cancel();
    boost::system::error_code ignored;
    streams_->tcp().socket().close(ignored);
    writerSignal_.cancel();
}

}  // namespace folivar
