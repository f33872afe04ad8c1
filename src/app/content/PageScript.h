#pragma once

#include <string>
#include <string_view>

namespace folivar {

// The script injected into every app page at document start (PageScript.js, embedded into the
// program when it is built). Its secret is the placeholder below until a document's copy is made.
std::string_view pageScriptSource();

// The placeholder in pageScriptSource() that each document's copy replaces with its secret.
inline constexpr std::string_view pageScriptSecretPlaceholder = "__FOLIVAR_DOCUMENT_SECRET__";

// The script for one document: pageScriptSource() carrying `secret` (letters, digits and
// hyphens only, so it needs no escaping inside the script's string literal).
std::string pageScriptForDocument(std::string_view secret);

}  // namespace folivar
