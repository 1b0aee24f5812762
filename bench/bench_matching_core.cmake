# Matching throughput by record type and working-order count, beside a plain price-reading loop.
find_package(benchmark REQUIRED)
add_executable(bench_matching_core ${CMAKE_CURRENT_LIST_DIR}/bench_matching_core.cpp)
target_link_libraries(bench_matching_core PRIVATE matching_core benchmark::benchmark)
