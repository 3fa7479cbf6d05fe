# gwhost: the command-line host. Each subcommand is a cmd_*.cpp of tools/gwhost; a helper that
# adds subcommands lists its sources in tools/gwhost/sources.cmake (target_sources(gwhost ...)).
find_package(CLI11 CONFIG REQUIRED)
add_executable(gwhost
  ${CMAKE_CURRENT_LIST_DIR}/gwhost/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gwhost/module_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gwhost/cmd_info.cpp
)
target_include_directories(gwhost PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
# The module leaves its host services undefined; they resolve from qhostrt when gwhost loads it,
# so qhostrt must stay linked even though gwhost itself calls little of it.
target_link_libraries(gwhost PRIVATE CLI11::CLI11 ${CMAKE_DL_LIBS}
                                     "-Wl,--push-state,--no-as-needed" qhostrt
                                     "-Wl,--pop-state")
# gwhost info without arguments loads the module built beside it.
add_dependencies(gwhost sechttp)
include(${CMAKE_CURRENT_LIST_DIR}/gwhost/sources.cmake OPTIONAL)
