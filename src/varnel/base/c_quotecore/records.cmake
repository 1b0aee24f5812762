# The record modules over the market-data base: c_transaction (transactions, order data, ticks),
# c_orderkit (trade reports and instructions), c_barline (bars) and c_sidechan (internal data). Their plain native rules (trade record layouts,
# order life cycle, bar rules) form a library of their own, unit-tested without an interpreter.
add_library(record_rules STATIC
    ${CMAKE_CURRENT_LIST_DIR}/record_rules/trade_records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/record_rules/bar_rules.cpp)
target_link_libraries(record_rules PUBLIC quotecore_core)
set_target_properties(record_rules PROPERTIES POSITION_INDEPENDENT_CODE ON)

# What the record modules share: bindings to the market-data base and the record-class kit.
add_library(record_kit STATIC ${CMAKE_CURRENT_LIST_DIR}/record_kit/record_kit.cpp)
target_link_libraries(record_kit PUBLIC pyrt record_rules mintrel_api)
target_include_directories(record_kit PUBLIC ${PROJECT_SOURCE_DIR}/src/varnel ${CMAKE_CURRENT_LIST_DIR}/record_kit)
set_target_properties(record_kit PROPERTIES POSITION_INDEPENDENT_CODE ON)

# One module per folder; a folder without sources stops the build (CMake: no SOURCES given).
foreach(module c_transaction c_orderkit c_barline c_sidechan)
  file(GLOB module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${module}/*.cpp)
  varnel_python_module(${module} PACKAGE varnel/base/c_quotecore
    SOURCES ${module_sources}
    LINK record_kit)
endforeach()
