# Embeds the page script into folivar_app: the .js file is read when the build is configured,
# and changing it configures again.
set(PAGE_SCRIPT_FILE ${CMAKE_CURRENT_LIST_DIR}/PageScript.js)
file(READ ${PAGE_SCRIPT_FILE} PAGE_SCRIPT_SOURCE)
if(PAGE_SCRIPT_SOURCE MATCHES "\\)page_script\"")
  message(FATAL_ERROR "PageScript.js must not contain the raw string delimiter")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/PageScriptSource.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/PageScriptSource.cpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PAGE_SCRIPT_FILE})
target_sources(folivar_app PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/PageScriptSource.cpp)
