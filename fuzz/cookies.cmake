# Cookie engine fuzz targets: the Set-Cookie value parser, a header block read into a store
# followed by Cookie headers built from it, and the HTTP date parser.
foreach(_t fuzz_set_cookie fuzz_header_block fuzz_http_date)
  add_executable(${_t} ${CMAKE_CURRENT_LIST_DIR}/${_t}.cpp)
  target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${_t} PRIVATE sechttp_cookies qhostrt)
  target_link_options(${_t} PRIVATE -fsanitize=fuzzer)
endforeach()
