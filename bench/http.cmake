# Access checks through the host HTTP client and the module against a local nginx, beside
# libcurl with one reused handle (the floor) and libcurl with a handle per request (naive).
if(SECHTTP_WITH_CURL AND TARGET sechttp AND TARGET sechttp_testsupport)
  find_package(CURL REQUIRED)
  add_executable(bench_http ${CMAKE_CURRENT_LIST_DIR}/bench_http.cpp)
  target_include_directories(bench_http PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # The module resolves its host services from qhostrt when it is loaded.
  target_link_libraries(bench_http PRIVATE benchmark::benchmark CURL::libcurl
                        sechttp_testsupport ${CMAKE_DL_LIBS}
                        "-Wl,--push-state,--no-as-needed" qhostrt "-Wl,--pop-state")
  target_compile_definitions(bench_http PRIVATE SECHTTP_MODULE_PATH="$<TARGET_FILE:sechttp>")
  add_dependencies(bench_http sechttp)
endif()
