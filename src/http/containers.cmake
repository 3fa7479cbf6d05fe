add_library(sechttp_containers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp
)
target_link_libraries(sechttp_containers PUBLIC sechttp_qos sechttp_host)
