# The project version, set once by project(VERSION ...) in the top CMakeLists.txt, goes from here
# into a generated header (build tree only) and from it into an ELF note of libsechttp.so and
# libqhostrt.so and into gwhost, whose --version shows all three.
set(SECHTTP_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sechttp_version.h.in
               ${SECHTTP_GENERATED_DIR}/sechttp_version.h @ONLY)

add_library(sechttp_version INTERFACE)
target_include_directories(sechttp_version INTERFACE ${SECHTTP_GENERATED_DIR})

foreach(_lib IN ITEMS sechttp qhostrt)
  target_sources(${_lib} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/version_note.c)
  target_link_libraries(${_lib} PRIVATE sechttp_version)
endforeach()
if(SECHTTP_BUILD_TOOLS)
  target_link_libraries(gwhost PRIVATE sechttp_version)
endif()
