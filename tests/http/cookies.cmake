# Cookie engine: dates, cookie record, store, header parser, redirect list, trace. The host
# services (strings, locks, diagnostics log) come from the host runtime.
sechttp_add_test(cookies_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_date_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cookie_trace_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cookie_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cookie_tree_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/http_parser_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/redirect_list_test.cpp
  LIBS sechttp_cookies qhostrt
  LABELS cookies)
