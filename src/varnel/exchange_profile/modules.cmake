# Extension modules of varnel.exchange_profile. They find libc_tidewell.so one folder up.
file(GLOB sessiongrid_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/c_sessiongrid/*.cpp)
varnel_python_module(c_sessiongrid PACKAGE varnel/exchange_profile
  SOURCES ${sessiongrid_sources}
  LINK ex_profile_core c_tidewell
  RPATH "$ORIGIN/..")
