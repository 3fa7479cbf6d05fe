# Cookie engine: HTTP dates, cookie record, cookie store, header parser, redirect list.
add_library(sechttp_cookies STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_date.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cookie_trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cookie.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cookie_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redirect_list.cpp
)
target_link_libraries(sechttp_cookies PUBLIC sechttp_containers)
