/*
 * Runs an HTTP server on one thread of its own, where each connection is read, counted and
 * answered with blocking calls before the next accept starts. A request for a held path is parked
 * with its socket until release() posts the answering to that same thread. The test's threads and
 * the server's share the tables of resources, counts, held paths and waiting requests, which
 * mutex_ guards.
 */
#include "support/TestHttpServer.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <iterator>

#include <poll.h>

namespace folivar::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Port 0 lets the system pick a free port, which is then read back for url(). The first accept is
// pending before the thread starts, because run() returns at once when it has no work.
TestHttpServer::TestHttpServer() : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { context_.run(); });
}

TestHttpServer::~TestHttpServer() {
    // Closing the acceptor ends the pending accept with an error, so no other is started, run()
    // runs out of work and the join returns.
    asio::post(context_, [this] { acceptor_.close(); });
    thread_.join();
}

void TestHttpServer::serve(const std::string& path, std::string body, unsigned status,
                           std::map<std::string, std::string> headers) {
    std::lock_guard lock(mutex_);
    resources_[path] = Resource{status, std::make_shared<const std::string>(std::move(body)), std::move(headers)};
}

void TestHttpServer::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    resources_.erase(path);
}

std::string TestHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestHttpServer::hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.insert(path);
}

void TestHttpServer::release(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        // Erased before the answering is posted: a request read from now on is answered directly,
        // so none is parked after the waiting ones are collected.
        held_.erase(path);
    }
    // Answered on the server's thread, where the waiting sockets live.
    asio::post(context_, [this, path] {
        std::vector<HeldRequest> answering;
        {
            std::lock_guard lock(mutex_);
            // Requests for other paths move to the front and those for this path form the tail,
            // both in order of arrival. With /a, /b, /a waiting, releasing /a leaves /b and
            // answers the other two.
            auto first = std::stable_partition(waiting_.begin(), waiting_.end(),
                                               [&](const HeldRequest& request) { return request.path != path; });
            std::move(first, waiting_.end(), std::back_inserter(answering));
            waiting_.erase(first, waiting_.end());
        }
        // Outside the lock, since respond() takes the same mutex.
        for (HeldRequest& request : answering) respond(*request.socket, request.path, request.version);
    });
}

int TestHttpServer::heldCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(waiting_.begin(), waiting_.end(),
                                          [&](const HeldRequest& request) { return request.path == path; }));
}

int TestHttpServer::requestCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = requestCounts_.find(path);
    return found == requestCounts_.end() ? 0 : found->second;
}

std::vector<std::string> TestHttpServer::requestPaths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& entry : requestCounts_) paths.push_back(entry.first);
    return paths;
}

void TestHttpServer::accept() {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error) return;  // closed: the server is going away
        answer(std::move(socket));
        accept();
    });
}

void TestHttpServer::answer(tcp::socket socket) {
    // A client that connects ahead of a request it may never send (a browser's preconnect)
    // would otherwise hold the one serving thread until it gives up.
    pollfd waiting{socket.native_handle(), POLLIN, 0};
    // On a timeout (two seconds) or a failure the socket is destroyed on return, which closes the
    // connection.
    if (::poll(&waiting, 1, 2000) <= 0) return;
    boost::system::error_code error;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, error);
    if (error) return;

    // The target includes the query, so "/a?x=1" and "/a" are counted, held and served separately.
    std::string path(request.target());
    {
        std::lock_guard lock(mutex_);
        ++requestCounts_[path];
        // Checked and parked under one lock, so that release() cannot come in between and leave
        // this request waiting.
        if (held_.contains(path)) {
            waiting_.push_back({path, request.version(), std::make_shared<tcp::socket>(std::move(socket))});
            return;
        }
    }
    respond(socket, path, request.version());
}

void TestHttpServer::respond(tcp::socket& socket, const std::string& path, unsigned version) {
    Resource resource{404, std::make_shared<const std::string>("Not Found"), {}};
    {
        std::lock_guard lock(mutex_);
        auto found = resources_.find(path);
        // Copied, so that the write below needs no lock and a later serve() or remove() does not
        // affect it.
        if (found != resources_.end()) resource = found->second;
    }
    boost::system::error_code error;
    http::response<http::string_body> response(static_cast<http::status>(resource.status), version);
    response.set(http::field::content_type, "application/octet-stream");
    for (const auto& [name, value] : resource.headers) response.set(name, value);
    response.keep_alive(false);
    response.body() = *resource.body;
    // Sets Content-Length from the body, so the body must be in place first.
    response.prepare_payload();
    http::write(socket, response, error);
    socket.shutdown(tcp::socket::shutdown_both, error);
}

}  // namespace folivar::test
