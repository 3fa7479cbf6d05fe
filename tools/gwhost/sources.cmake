# gwhost subcommands cred, check and demo, and the pieces they share.
target_sources(gwhost PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/repo_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_cred.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_demo.cpp
)
# toml++ is used header-only (one translation unit includes it); the trees the repository
# configuration owns come from the module's own layers; the demo runs the repository server.
find_package(Threads REQUIRED)
target_link_libraries(gwhost PRIVATE sechttp_cache sechttp_containers sechttp_reposerver
                                     Threads::Threads)
