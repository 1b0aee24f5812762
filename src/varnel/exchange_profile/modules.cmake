# Extension modules of varnel.exchange_profile. They find libc_tidewell.so one folder up.
file(GLOB sessiongrid_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/c_sessiongrid/*.cpp)
varnel_python_module(c_sessiongrid PACKAGE varnel/exchange_profile
  SOURCES ${sessiongrid_sources}
  LINK ex_profile_core c_tidewell
  RPATH "$ORIGIN/..")

# The preset modules: they bind c_sessiongrid at import and re-export one of its profiles.
foreach(preset c_venue_std c_venue_switch)
  varnel_python_module(${preset} PACKAGE varnel/exchange_profile
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/presets/${preset}.cpp ${CMAKE_CURRENT_SOURCE_DIR}/presets/preset_module.cpp)
  target_include_directories(${preset} PRIVATE ${PROJECT_SOURCE_DIR}/src/varnel)
endforeach()
