# Helpers shared by the subsystem folders.

# The daemon is embedded code: no exceptions, no RTTI. Applied to the production
# libraries only; the tests and the PC tools use the full language.
set(STATION_EMBEDDED_FLAGS -fno-exceptions -fno-rtti)

# GoogleTest: the host uses Debian's built libraries; the cross build compiles the
# sources that Debian's googletest package ships, with the cross compiler.
if(BUILD_TESTING)
  if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # The cross-built googletest carries its own warnings; do not let them fail the build.
    target_compile_options(gtest PRIVATE -Wno-error)
    target_compile_options(gtest_main PRIVATE -Wno-error)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

# station_library(NAME SOURCES a.cpp b.cpp [LIBS x y])
# One static library per subsystem folder, built with the embedded flags.
function(station_library name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "SOURCES;LIBS")
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${STATION_EMBEDDED_FLAGS})
  if(L_LIBS)
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  endif()
endfunction()

# station_test(NAME SOURCES a_test.cpp [fakes...] [LIBS x y])
# A unit test executable, registered with CTest (under the emulator in the cross build).
# Every unit test runs with the sandbox board root ("."), so file-touching tests work in
# a temporary directory of their own, on the host and under qemu alike.
function(station_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 T "" "" "SOURCES;LIBS")
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE board_root_sandbox ${T_LIBS} GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit)
endfunction()
