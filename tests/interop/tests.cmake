# Each interop folder registers its own tests.
file(GLOB interop_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*/tests.cmake)
foreach(list ${interop_lists})
  include(${list})
endforeach()
