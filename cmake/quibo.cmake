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

# Each target's sources compile in batches (CMAKE_UNITY_BUILD): most of a file's compile time is
# parsing the Qt and standard headers, which a batch parses once. Names at file scope of a .cpp
# (anonymous namespaces included) must therefore differ between the files of one target; a test
# file whose names others share keeps them in a namespace named after the file, and a macro a
# file defines is undefined at its end.
# Windows-only files compile on their own: <windows.h>'s macros must not reach the next file
# of a batch, and scripts/build --windows looks for each one's object. So does a file that
# replaces the global operator new (an allocation-counting test): inlined into the other files
# of a batch it pairs their frees with the library's allocations.
function(quibo_unity_exclusions)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(srcs ${target} SOURCES)
      foreach(src ${srcs})
        set(alone OFF)
        if(src MATCHES "_windows(_test)?\\.cpp$")
          set(alone ON)
        elseif(src MATCHES "\\.cpp$" AND IS_ABSOLUTE "${src}" AND EXISTS "${src}")
          file(STRINGS "${src}" replaces REGEX "^(QUIBO_COUNT_ALLOCATIONS\\(\\)|void\\* operator new)")
          if(replaces)
            set(alone ON)
          endif()
        endif()
        if(alone)
          set_source_files_properties(${src} TARGET_DIRECTORY ${target}
                                      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
