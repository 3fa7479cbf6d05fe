add_library(sechttp_containers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cheap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redblack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strings_tree.cpp
)
target_link_libraries(sechttp_containers PUBLIC sechttp_qos sechttp_host)
