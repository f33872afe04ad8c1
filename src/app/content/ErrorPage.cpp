/*
 * Builds the error page as one string from fixed markup and the path, which goes through the
 * escaper first so that markup characters in a file name show as text.
 */
#include "app/content/ErrorPage.h"

namespace folivar {

std::string ErrorPage::html(std::string_view path) {
    // The styles are inline, so the page needs no other file to display.
    return "<!DOCTYPE html>\n"
           "<html>\n"
           "<head>\n"
           "<style>\n"
           "body { font-family: -apple-system, BlinkMacSystemFont, sans-serif; display: flex; "
           "justify-content: center; align-items: center; height: 100vh; margin: 0; "
           "background: #1a1a1a; color: #fff; }\n"
           ".container { text-align: center; }\n"
           "h1 { font-weight: 300; }\n"
           "p { color: #888; }\n"
           "</style>\n"
           "</head>\n"
           "<body>\n"
           "<div class=\"container\">\n"
           "<h1>App Not Found</h1>\n"
           "<p>Could not load: " +
           escapeHTML(path) +
           "</p>\n"
           "</div>\n"
           "</body>\n"
           "</html>\n";
}

std::string ErrorPage::escapeHTML(std::string_view text) {
    std::string escaped;
    // A lower bound only: each escaped character adds three to five bytes, and the string grows
    // then.
    escaped.reserve(text.size());
    // One pass over the input, so the & of a reference just written is not escaped again: "a<b&"
    // becomes "a&lt;b&amp;". Bytes of multi-byte UTF-8 characters match no case and are copied
    // unchanged.
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace folivar
