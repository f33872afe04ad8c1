/*
 * Accepts WebSocket connections on one thread of its own, runs a reading coroutine for each, and
 * records what the client sent in a Connection that the test can copy out. An index names the same
 * connection in connections_ and sessions_, which mutex_ guards. The sockets and outboxes are used
 * on the server's thread without a lock: sendText(), sendBinary() and drop() only post work to it,
 * and a writing coroutine empties the outbox.
 */
#include "support/TestWebSocketServer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <deque>

namespace folivar::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What the server's thread keeps for one connection. Each outbox entry pairs a message with
// whether it is binary. Messages wait there until `upgraded` is set, and `writing` tells that a
// coroutine is already sending them.
struct TestWebSocketServer::Session {
    explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::pair<std::string, bool>> outbox;
    bool upgraded = false;
    bool writing = false;
};

TestWebSocketServer::TestWebSocketServer() : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { context_.run(); });
}

TestWebSocketServer::~TestWebSocketServer() {
    // Stopping leaves the coroutines suspended where they are, so that open connections do not
    // keep the join waiting.
    context_.stop();
    thread_.join();
}

std::string TestWebSocketServer::url(const std::string& pathAndQuery) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

void TestWebSocketServer::setRefuseUpgrades(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseUpgrades_ = refuse;
}

std::size_t TestWebSocketServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

TestWebSocketServer::Connection TestWebSocketServer::connection(std::size_t index) const {
    std::lock_guard lock(mutex_);
    // Returned as a copy, since the server's thread goes on changing the entry; at() throws for an
    // index that has not connected yet.
    return connections_.at(index);
}

void TestWebSocketServer::sendText(std::size_t index, std::string text) { enqueue(index, std::move(text), false); }

void TestWebSocketServer::sendBinary(std::size_t index, std::string bytes) { enqueue(index, std::move(bytes), true); }

void TestWebSocketServer::drop(std::size_t index) {
    asio::post(context_, [this, index] {
        std::shared_ptr<Session> session;
        {
            std::lock_guard lock(mutex_);
            // The connection must already exist: at() would throw here on the server's thread, not
            // to the caller of drop().
            session = sessions_.at(index);
        }
        boost::system::error_code ignored;
        // Closes the TCP socket without a close frame. A read pending in serve() then fails, which
        // marks an upgraded connection as no longer open.
        beast::get_lowest_layer(session->ws).socket().close(ignored);
    });
}

void TestWebSocketServer::accept() {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error) return;
        start(std::move(socket));
        accept();
    });
}

void TestWebSocketServer::start(tcp::socket socket) {
    auto session = std::make_shared<Session>(std::move(socket));
    std::size_t index;
    {
        std::lock_guard lock(mutex_);
        // Both containers grow under one lock to stay in step. The entry exists from the TCP
        // connection on, so refused upgrades count too; with two entries present, the new one gets
        // index 2.
        index = connections_.size();
        connections_.push_back(Connection{});
        connections_.back().openedAt = std::chrono::steady_clock::now();
        sessions_.push_back(session);
    }
    asio::co_spawn(context_, serve(session, index), asio::detached);
}

asio::awaitable<void> TestWebSocketServer::serve(std::shared_ptr<Session> session, std::size_t index) {
    boost::system::error_code error;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // Read here and not by the websocket stream, so that the target and headers can be recorded
    // and the upgrade refused.
    co_await http::async_read(session->ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;

    bool refuse;
    {
        std::lock_guard lock(mutex_);
        // Looked up again after each wait and not kept across a co_await, as start() may add
        // connections meanwhile.
        Connection& connection = connections_[index];
        connection.target = std::string(request.target());
        for (const auto& field : request) {
            std::string name(field.name_string());
            // Lowered so that a lookup does not depend on the client's spelling: "User-Agent" is
            // stored as "user-agent". A repeated field keeps its last value.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            connection.headers[name] = std::string(field.value());
        }
        refuse = refuseUpgrades_;
    }
    if (refuse) {
        http::response<http::string_body> response(http::status::forbidden, request.version());
        response.body() = "refused";
        response.prepare_payload();
        response.keep_alive(false);
        co_await http::async_write(session->ws.next_layer(), response, asio::redirect_error(asio::use_awaitable, error));
        beast::get_lowest_layer(session->ws).socket().close(error);
        co_return;
    }

    // Passing the request already read completes the handshake without waiting for another.
    co_await session->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    session->upgraded = true;
    {
        std::lock_guard lock(mutex_);
        connections_[index].accepted = true;
        connections_[index].open = true;
    }
    // Sends what enqueue() left in the outbox before the upgrade.
    if (!session->outbox.empty() && !session->writing) asio::co_spawn(context_, write(session), asio::detached);

    while (true) {
        beast::flat_buffer frame;
        co_await session->ws.async_read(frame, asio::redirect_error(asio::use_awaitable, error));
        // Locked only after the wait: a mutex held across a co_await would block the other
        // coroutines on this thread.
        std::lock_guard lock(mutex_);
        Connection& connection = connections_[index];
        if (error) {
            // This error means a close handshake took place, so there is a code to record; after a
            // plain disconnect closeCode stays as it was.
            if (error == websocket::error::closed) connection.closeCode = session->ws.reason().code;
            connection.open = false;
            co_return;
        }
        connection.received.push_back(beast::buffers_to_string(frame.data()));
    }
}

void TestWebSocketServer::enqueue(std::size_t index, std::string bytes, bool binary) {
    asio::post(context_, [this, index, bytes = std::move(bytes), binary]() mutable {
        std::shared_ptr<Session> session;
        {
            std::lock_guard lock(mutex_);
            session = sessions_.at(index);
        }
        session->outbox.emplace_back(std::move(bytes), binary);
        // Before the upgrade the message just waits for serve() to start the writing, and a writer
        // already at work finds it in its loop.
        if (session->upgraded && !session->writing) asio::co_spawn(context_, write(session), asio::detached);
    });
}

asio::awaitable<void> TestWebSocketServer::write(std::shared_ptr<Session> session) {
    session->writing = true;
    while (!session->outbox.empty()) {
        // Moved out of the queue so that the bytes stay alive in this coroutine until async_write
        // is done, whatever enqueue() adds meanwhile.
        auto [bytes, binary] = std::move(session->outbox.front());
        session->outbox.pop_front();
        session->ws.binary(binary);
        boost::system::error_code error;
        co_await session->ws.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
    }
    session->writing = false;
}

}  // namespace folivar::test
