# Byte-keyed map under insert/remove churn: same-capacity rehash against always doubling.
if(TARGET bytemap)
  add_executable(bench_bytemap_churn ${CMAKE_CURRENT_LIST_DIR}/bench_bytemap_churn.cpp)
  target_link_libraries(bench_bytemap_churn PRIVATE bytemap)
endif()
