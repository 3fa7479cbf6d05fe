# Front end: entry tables, credential file reading, URL helpers and authentication on the linked
# objects; the module loaded with dlopen as a host loads it (fresh copies for the entry tables,
# and end to end against the embedded repository server).
set(_front_dir ${CMAKE_CURRENT_LIST_DIR})
set(_module_path "SECHTTP_MODULE_PATH=\"$<TARGET_FILE:sechttp>\"")

sechttp_add_test(front_test
  SOURCES ${_front_dir}/module_entry_test.cpp
          ${_front_dir}/module_exports_test.cpp
          ${_front_dir}/url_helpers_test.cpp
          ${_front_dir}/cred_rd_test.cpp
          ${_front_dir}/ugw_sec_test.cpp
          ${_front_dir}/access_check_test.cpp
  LIBS sechttp_front qhostrt
  LABELS front)
target_compile_definitions(front_test PRIVATE ${_module_path})
add_dependencies(front_test sechttp)

# The repository server is a tool, defined after the tests; it exists whenever tools are built.
if(SECHTTP_WITH_CURL AND SECHTTP_BUILD_TOOLS)
  sechttp_add_test(front_e2e_test
    SOURCES ${_front_dir}/front_e2e_test.cpp
            ${_front_dir}/ugw_sec_http_test.cpp
    LIBS sechttp_front sechttp_reposerver qhostrt
    LABELS "front;integration")
  target_include_directories(front_e2e_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(front_e2e_test PRIVATE ${_module_path})
  add_dependencies(front_e2e_test sechttp)

  # Where the user's credentials go, what sessions decide, and which answers are never visible,
  # against the repository server, scripted servers and nginx (skipped where it is missing).
  sechttp_add_test(safe_checks_test
    SOURCES ${_front_dir}/safe_checks_test.cpp
            ${_front_dir}/safe_checks_nginx_test.cpp
    LIBS sechttp_front sechttp_reposerver sechttp_testsupport qhostrt
    LABELS "front;integration")
  target_include_directories(safe_checks_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(safe_checks_test PRIVATE ${_module_path})
  add_dependencies(safe_checks_test sechttp)
endif()

# gwhost info, the command a newcomer runs first.
if(SECHTTP_BUILD_TOOLS)
  sechttp_add_test(gwhost_info_test
    SOURCES ${_front_dir}/gwhost_info_test.cpp
    LABELS "front;gwhost")
  target_compile_definitions(gwhost_info_test PRIVATE ${_module_path}
                             GWHOST_PATH="$<TARGET_FILE:gwhost>")
  add_dependencies(gwhost_info_test gwhost sechttp)
endif()
