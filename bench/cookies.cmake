# Cookie engine: dates beside curl_getdate, Set-Cookie ingest beside libcurl's cookie engine,
# Cookie header assembly beside a std::map-based store.
if(SECHTTP_WITH_CURL)
  find_package(CURL REQUIRED)
  add_executable(bench_cookies ${CMAKE_CURRENT_LIST_DIR}/bench_cookies.cpp)
  target_include_directories(bench_cookies PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_cookies PRIVATE sechttp_cookies qhostrt CURL::libcurl
                        benchmark::benchmark)
endif()
