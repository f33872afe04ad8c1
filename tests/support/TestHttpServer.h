#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace folivar::test {

// A small HTTP/1.1 server on 127.0.0.1 (a free port chosen by the system) serving in-memory
// bodies with chosen status codes, on its own thread. Unknown paths answer 404. Each
// connection carries one request. Counts the requests per path so tests can tell whether a
// client went to the network.
class TestHttpServer {
public:
    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // Serves `body` with `status` at `path` (such as "/index.json") from now on, with
    // `headers` (Content-Type is application/octet-stream unless they name another).
    void serve(const std::string& path, std::string body, unsigned status = 200,
               std::map<std::string, std::string> headers = {});
    // Answers 404 at `path` from now on.
    void remove(const std::string& path);
    // Requests for `path` wait unanswered (other paths are still served) until release(path),
    // which answers them with what `path` serves then. Lets a test act while a download runs.
    void hold(const std::string& path);
    void release(const std::string& path);
    // How many requests for `path` wait now.
    int heldCount(const std::string& path) const;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string url(const std::string& path) const;
    int requestCount(const std::string& path) const;
    // Every path (with its query) requested so far, each once.
    std::vector<std::string> requestPaths() const;

private:
    struct Resource {
        unsigned status;
        std::shared_ptr<const std::string> body;
        std::map<std::string, std::string> headers;
    };

    struct HeldRequest {
        std::string path;
        unsigned version;
        std::shared_ptr<boost::asio::ip::tcp::socket> socket;
    };

    void accept();
    void answer(boost::asio::ip::tcp::socket socket);
    void respond(boost::asio::ip::tcp::socket& socket, const std::string& path, unsigned version);

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Resource> resources_;
    std::map<std::string, int> requestCounts_;
    std::set<std::string> held_;
    std::vector<HeldRequest> waiting_;
    std::thread thread_;
};

}  // namespace folivar::test
