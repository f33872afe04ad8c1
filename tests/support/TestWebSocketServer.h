#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace folivar::test {

// A WebSocket server on 127.0.0.1 (a free port chosen by the system) on its own thread, for
// tests of WebSocket clients. Every connection attempt is recorded with its upgrade request;
// the test then sends frames to a connection, drops it, or reads what the client sent. All
// members are safe to call from the test thread.
class TestWebSocketServer {
public:
    struct Connection {
        std::string target;                         // path and query of the upgrade request
        std::map<std::string, std::string> headers;  // field names in lower case
        std::chrono::steady_clock::time_point openedAt;
        bool accepted = false;                     // false: the upgrade was refused
        bool open = false;                         // the WebSocket is up and not closed
        std::optional<std::uint16_t> closeCode;    // the code of a close frame from the client
        std::vector<std::string> received;         // text the client sent, frame by frame
    };

    TestWebSocketServer();
    ~TestWebSocketServer();
    TestWebSocketServer(const TestWebSocketServer&) = delete;
    TestWebSocketServer& operator=(const TestWebSocketServer&) = delete;

    unsigned short port() const { return port_; }
    // "ws://127.0.0.1:<port>" + pathAndQuery.
    std::string url(const std::string& pathAndQuery = "/") const;

    // From now on, upgrades are answered with HTTP 403 (still recorded) or accepted again.
    void setRefuseUpgrades(bool refuse);

    std::size_t connectionCount() const;
    // A copy of connection `index` (in the order the attempts arrived).
    Connection connection(std::size_t index) const;

    // Frames go out in the order given.
    void sendText(std::size_t index, std::string text);
    void sendBinary(std::size_t index, std::string bytes);
    // Closes the TCP connection without a close frame.
    void drop(std::size_t index);

private:
    struct Session;

    void accept();
    void start(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> serve(std::shared_ptr<Session> session, std::size_t index);
    boost::asio::awaitable<void> write(std::shared_ptr<Session> session);
    void enqueue(std::size_t index, std::string bytes, bool binary);

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    bool refuseUpgrades_ = false;
    std::vector<Connection> connections_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::thread thread_;
};

}  // namespace folivar::test
