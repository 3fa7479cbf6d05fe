# GoogleTest is built from Debian's sources (package googletest) so that every preset,
# the -m32 and sanitizer builds included, gets a library compiled with its own flags.
if(NOT TARGET GTest::gtest_main)
  set(_gtest_src /usr/src/googletest)
  if(NOT EXISTS ${_gtest_src}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${_gtest_src}: apt-get install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)  # no test uses gmock
  set(CMAKE_CXX_VISIBILITY_PRESET default)
  add_subdirectory(${_gtest_src} ${CMAKE_BINARY_DIR}/_gtest EXCLUDE_FROM_ALL)
  set(CMAKE_CXX_VISIBILITY_PRESET hidden)
  # googletest's own CMakeLists defines the GTest:: aliases.
endif()
include(GoogleTest)
