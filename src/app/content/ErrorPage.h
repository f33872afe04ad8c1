#pragma once

#include <string>
#include <string_view>

namespace folivar {

// The page shown in place of an app whose entry file is missing.
class ErrorPage {
public:
    // A complete HTML document: "App Not Found" and "Could not load: " with `path` as text.
    static std::string html(std::string_view path);

    // `text` with &, <, > and both quote characters written as character references.
    static std::string escapeHTML(std::string_view text);
};

}  // namespace folivar
