/*
 * Runs the server as a child process and speaks to its auth side over plain blocking HTTP. The
 * constructor and start() both go through launch(), which forks, waits for the ready line on the
 * child's standard output and takes both URLs from it. Those URLs outlive stop(), which is how
 * start() finds the ports again. The process id and the write end of the child's standard input
 * are the shared state, and -1 in either means there is nothing to stop.
 */
#include "support/DevServer.h"

#include "support/BuildPaths.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace folivar::test {

namespace {

std::string devserverDirectory() { return std::string(sourceDir()) + "/tools/devserver"; }

// Reads standard output until the ready line; fails after `seconds` or when the child exits.
std::string readReadyLine(int fd, int seconds) {
    std::string buffer;
    // Only polls that pass 100 ms in silence count, so 60 seconds means 600 quiet polls; a chunk
    // without a newline uses up none of them.
    for (int waited = 0; waited < seconds * 10;) {
        pollfd poller{fd, POLLIN, 0};
        int ready = ::poll(&poller, 1, 100);
        if (ready == 0) {
            ++waited;
            continue;
        }
        char chunk[512];
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        // A count of 0 is end of file: the child closed its output, as happens when the shell
        // cannot run node.
        if (count <= 0) throw std::runtime_error("devserver exited before it was ready");
        buffer.append(chunk, static_cast<std::size_t>(count));
        if (auto end = buffer.find('\n'); end != std::string::npos) return buffer.substr(0, end);
    }
    throw std::runtime_error("devserver was not ready in time");
}

}  // namespace

DevServer::DevServer(const std::string& options) : options_(options) { launch(options_); }

void DevServer::start() {
    // A second start() while the server runs does nothing, so no child is lost track of.
    if (pid_ > 0) return;
    // The same ports as before: later options win over earlier ones.
    const auto relay = boost::urls::parse_uri(relayURL_).value();
    const auto auth = boost::urls::parse_uri(authURL_).value();
    // With a relay at port 4100 the command holds "--relay-port 0" and later "--relay-port 4100".
    // options_ itself stays unchanged, so repeated restarts don't pile up ports.
    launch(options_ + " --relay-port " + std::string(relay.port()) + " --auth-port " + std::string(auth.port()));
}

void DevServer::launch(const std::string& options) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    // --no-opt: Node 20's optimizing compiler now and then dies in a deoptimization ("Fatal
    // error ... unreachable code" in Deoptimizer::DoComputeBuiltinContinuation) under the large
    // transfers of the relay tests; the relay's own speed does not matter to them.
    const std::string command = "exec node --no-opt '" + devserverDirectory() + "' --relay-port 0 --auth-port 0 --data '" +
                                data_.path().string() + "' --exit-on-stdin-close " + options;
    // The command begins with exec, so node replaces the shell and keeps its process id: the
    // signals sent to pid_ reach the server itself.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // This end must stay open while the server should run, because of --exit-on-stdin-close. The
    // kernel closes it even when the test process dies without reaching stop().
    stdinPipe_ = in[1];
    std::string line;
    try {
        line = readReadyLine(out[0], 60);
    } catch (...) {
        ::close(out[0]);
        // When the constructor throws, the destructor does not run, so the child has to be ended
        // and reaped here.
        stop();
        throw;
    }
    ::close(out[0]);
    static const std::regex pattern(R"(devserver ready relay=(ws://\S+) auth=(http://\S+))");
    std::smatch match;
    if (!std::regex_search(line, match, pattern)) throw std::runtime_error("unexpected devserver line: " + line);
    relayURL_ = match[1];
    authURL_ = match[2];
}

DevServer::~DevServer() { stop(); }

// Can be called repeatedly. SIGCONT goes first because a process frozen by suspend() would not act
// on SIGTERM, and waitpid would then block. Once waitpid returns the child is reaped, and
// resetting pid_ lets start() launch again.
void DevServer::stop() {
    if (stdinPipe_ >= 0) ::close(stdinPipe_);
    stdinPipe_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

// Sends one request on a connection of its own and blocks until the answer is in, so calling it
// between suspend() and resume() on the same thread would hang.
DevServer::Token DevServer::issueToken(const std::string& email) const {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    const auto url = boost::urls::parse_uri(authURL_).value();
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    boost::beast::tcp_stream stream(context);
    stream.connect(resolver.resolve(std::string(url.host()), std::string(url.port())));
    http::request<http::string_body> request(http::verb::post, "/token", 11);
    request.set(http::field::host, std::string(url.host()) + ":" + std::string(url.port()));
    request.set(http::field::content_type, "application/json");
    request.body() = boost::json::serialize(boost::json::object{{"email", email}});
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    request.prepare_payload();
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    if (response.result() != http::status::ok) throw std::runtime_error("token request failed: " + response.body());
    const boost::json::value body = boost::json::parse(response.body());
    return Token{std::string(body.at("token").as_string()), std::string(body.at("userId").as_string())};
}

std::string DevServer::loginRedirect(const std::string& email, const std::string& callback,
                                     const std::string& state) const {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    const auto url = boost::urls::parse_uri(authURL_).value();
    // This URL is never requested; it only does the form encoding. An "&" inside `callback`
    // becomes %26 and so cannot begin another field.
    boost::urls::url form;
    form.params().append({"callback", callback});
    form.params().append({"email", email});
    if (!state.empty()) form.params().append({"state", state});
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    boost::beast::tcp_stream stream(context);
    stream.connect(resolver.resolve(std::string(url.host()), std::string(url.port())));
    http::request<http::string_body> request(http::verb::post, "/login", 11);
    request.set(http::field::host, std::string(url.host()) + ":" + std::string(url.port()));
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = std::string(form.encoded_query());
    request.prepare_payload();
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    // The redirect is the result here and is not followed: anything but 302 throws with the
    // server's answer as the message.
    if (response.result() != http::status::found) throw std::runtime_error("login failed: " + response.body());
    return std::string(response[http::field::location]);
}

void DevServer::suspend() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void DevServer::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace folivar::test
