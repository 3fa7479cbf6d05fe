# Containers and access cache, beside zlib's crc32, std::map and std::unordered_set.
find_package(ZLIB REQUIRED)
add_executable(bench_containers ${CMAKE_CURRENT_LIST_DIR}/bench_containers.cpp)
target_include_directories(bench_containers PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_containers PRIVATE sechttp_cache qhostrt ZLIB::ZLIB
                      benchmark::benchmark)
