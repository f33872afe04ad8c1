/*
 * Copies the shared page script and puts the secret over the first placeholder, if one is found.
 */
#include "app/content/PageScript.h"

namespace folivar {

std::string pageScriptForDocument(std::string_view secret) {
    std::string source(pageScriptSource());
    auto at = source.find(pageScriptSecretPlaceholder);
    if (at != std::string::npos) source.replace(at, pageScriptSecretPlaceholder.size(), secret);
    return source;
}

}  // namespace folivar
