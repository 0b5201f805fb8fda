# quibo_library(<name> DEPS <libs...>): the package in the current folder as quibo_<name>,
# built from every .cpp beside it (header-only while it has none).
function(quibo_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(quibo_${name} STATIC ${srcs})
    target_link_libraries(quibo_${name} PUBLIC ${A_DEPS})
  else()
    add_library(quibo_${name} INTERFACE)
    target_link_libraries(quibo_${name} INTERFACE ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QUIBO_LIBRARIES quibo_${name})
endfunction()

# quibo_test(<name> [extra libs...]): the GoogleTest executable <name>_test from every .cpp in
# the current folder, linked with quibo_<name> and the shared test support.
function(quibo_test name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_test ${srcs})
  target_link_libraries(${name}_test PRIVATE quibo_${name} quibo_test_main quibo_test_support ${ARGN})
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)
endfunction()
