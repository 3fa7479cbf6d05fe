# The embedded repository server: a library for tests, benchmarks and `gwhost demo`, and a
# small executable serving a repository described in TOML.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
find_package(tomlplusplus REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(Threads REQUIRED)

add_library(sechttp_reposerver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/reposerver/repo_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reposerver/repo_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reposerver/md5.cpp)
target_include_directories(sechttp_reposerver PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(sechttp_reposerver PUBLIC PkgConfig::MHD Threads::Threads
                                         PRIVATE tomlplusplus::tomlplusplus)

add_executable(reposerver ${CMAKE_CURRENT_LIST_DIR}/reposerver/main.cpp)
target_link_libraries(reposerver PRIVATE sechttp_reposerver CLI11::CLI11)
