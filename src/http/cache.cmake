# Access cache: the URL index tree shared by a repository's users and each user's cache.
add_library(sechttp_cache STATIC
  ${CMAKE_CURRENT_LIST_DIR}/acl_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_cache.cpp
)
target_link_libraries(sechttp_cache PUBLIC sechttp_containers)
