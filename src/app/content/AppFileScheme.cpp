/*
 * Answers the custom scheme's requests from the folder granted to the requesting web view. grant()
 * records a folder and a host for a view and builds the entry URI; handleRequest() later looks
 * that record up, lets AppFileResolver find the file and streams it, or sends a 404. install()
 * must have run on the view's context before such a URI can load. The grants sit in one static map
 * without a lock.
 */
#include "app/content/AppFileScheme.h"

#include "app/content/AppFileResolver.h"
#include "platform/Sha256.h"

#include <boost/url/parse.hpp>

#include <map>
#include <optional>
#include <set>
#include <system_error>

namespace folivar {

namespace fs = std::filesystem;

namespace {

struct Grant {
    fs::path folder;
    std::string host;
};

// The keys are bare pointers that hold no reference, so an entry does not go away with its view:
// revoke() has to be called for that.
std::map<WebKitWebView*, Grant>& grants() {
    static std::map<WebKitWebView*, Grant> grants;
    return grants;
}

// A stable host name per folder, so each folder is one origin and keeps it across runs.
std::string hostFor(const fs::path& folder) {
    // Normalizing makes different spellings of a path agree: "/apps/x/../notes" and "/apps/notes"
    // get the same host. 32 of the digest's 64 hex digits also fit the 63 characters a DNS label
    // may have.
    return Sha256::hex(folder.lexically_normal().string()).substr(0, 32);
}

void finishNotFound(WebKitURISchemeRequest* request) {
    static constexpr char body[] = "Not Found";
    // The stream does not copy the bytes, so body has to be static to outlive this call. The minus
    // one leaves out the terminating NUL, giving 9 bytes.
    GInputStream* stream = g_memory_input_stream_new_from_data(body, sizeof body - 1, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof body - 1);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The file a request may read, or nothing.
std::optional<fs::path> requestedFile(WebKitURISchemeRequest* request) {
    auto uri = boost::urls::parse_uri(webkit_uri_scheme_request_get_uri(request));
    if (!uri) return std::nullopt;
    auto grant = grants().find(webkit_uri_scheme_request_get_web_view(request));
    // The host must match this view's own grant, so naming another folder's host fails even while
    // another view holds that folder.
    if (grant == grants().end() || uri->encoded_host() != grant->second.host) return std::nullopt;
    // The path is passed on still encoded, so it is decoded just once, in the resolver.
    return AppFileResolver(grant->second.folder).resolve(uri->encoded_path());
}

void handleRequest(WebKitURISchemeRequest* request, gpointer) {
    auto path = requestedFile(request);
    std::error_code error;
    auto size = path ? fs::file_size(*path, error) : 0;
    // No path, a failed size query and a file that cannot be opened all leave stream null and end
    // in the same 404.
    GFile* file = path && !error ? g_file_new_for_path(path->c_str()) : nullptr;
    GFileInputStream* stream = file ? g_file_read(file, nullptr, nullptr) : nullptr;
    if (file) g_object_unref(file);
    if (!stream) {
        finishNotFound(request);
        return;
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string mimeType = AppFileResolver::mimeTypeFor(*path);
    webkit_uri_scheme_response_set_content_type(response, mimeType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", mimeType.c_str());
    // The response takes ownership of the headers, so they are not released here, unlike the
    // response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void AppFileScheme::install(WebKitWebContext* context) {
    static std::set<WebKitWebContext*> installed;
    if (!installed.insert(context).second) return;
    webkit_web_context_register_uri_scheme(context, name, handleRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name);
}

std::string AppFileScheme::grant(WebKitWebView* webView, const fs::path& folder, const fs::path& relativeFile) {
    Grant& grant = grants()[webView];
    // The whole record is replaced, so the view loses its earlier folder at once, and pages still
    // loaded from it can fetch nothing more there.
    grant = Grant{folder, hostFor(folder)};
    // urlPathFor() starts its result with a slash, so none is added after the host.
    return std::string(name) + "://" + grant.host + AppFileResolver::urlPathFor(relativeFile);
}

void AppFileScheme::revoke(WebKitWebView* webView) { grants().erase(webView); }

}  // namespace folivar
