# Core containers (arena, red-black tree, strings tree) and the access cache (ACL tree, memory
# cache). The locks and the URL parser come from the host runtime.
sechttp_add_test(containers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cheap_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/redblack_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/strings_tree_test.cpp
  LIBS sechttp_containers qhostrt
  LABELS containers)
sechttp_add_test(access_cache_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/acl_tree_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/memory_cache_test.cpp
  LIBS sechttp_cache qhostrt
  LABELS cache)
