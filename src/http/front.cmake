# Front end: entry tables, credential file reading, authentication, access checks, release, URL
# helpers. Top layer of the module: it sees the engine, the cache, the gateway diagnostics and
# the host interfaces.
add_library(sechttp_front STATIC
  ${CMAKE_CURRENT_LIST_DIR}/module_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cred_rd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/access_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ugw_sec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_helpers.cpp
)
target_link_libraries(sechttp_front PUBLIC sechttp_cookies sechttp_cache sechttp_gwdiag
                                           sechttp_host)
