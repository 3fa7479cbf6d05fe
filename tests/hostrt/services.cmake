# Host runtime services: diagnostics log, locks, strings, URL parser.
find_package(Threads REQUIRED)
sechttp_add_test(hostrt_services_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/diag_log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/locks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/strings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url_parse_test.cpp
  LIBS qhostrt sechttp_qos Threads::Threads
  LABELS unit hostrt)
