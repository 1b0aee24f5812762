# Byte-keyed map set/get/pop against std::unordered_map<std::string, void*> on the same keys.
add_executable(bench_bytemap ${CMAKE_CURRENT_LIST_DIR}/bench_bytemap.cpp)
target_link_libraries(bench_bytemap PRIVATE bytemap)
