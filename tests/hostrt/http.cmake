# The host runtime's HTTP client. With libcurl: tests against real loopback servers (nginx, the
# raw scripted server, the repository server when it is built). Without: the stand-in.
if(SECHTTP_WITH_CURL)
  set(_http_libs qhostrt sechttp_testsupport sechttp_cookies sechttp_containers sechttp_qos)
  foreach(_t nginx auth redirect bounds api tls watch)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/http_client_${_t}_test.cpp)
      sechttp_add_test(http_client_${_t}_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_${_t}_test.cpp
        LIBS ${_http_libs}
        LABELS integration hostrt http)
    endif()
  endforeach()
  # The repository server is a tool, defined after the tests; it exists whenever tools are built.
  if(SECHTTP_BUILD_TOOLS AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/http_client_repo_test.cpp)
    sechttp_add_test(http_client_repo_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_repo_test.cpp
      LIBS ${_http_libs} sechttp_reposerver
      LABELS integration hostrt http)
    target_include_directories(http_client_repo_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  endif()
else()
  sechttp_add_test(http_client_nocurl_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_nocurl_test.cpp
    LIBS qhostrt
    LABELS unit hostrt)
endif()
