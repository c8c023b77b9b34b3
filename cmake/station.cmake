# Helpers shared by the subsystem folders: the station's libraries, their fakes and their
# unit tests. ARCHITECTURE.md explains the layers these helpers hold in place.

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

# Every library, fake and test sees only the headers of what it links. The headers a
# target offers are linked (symbolic links to the sources) into an include tree of its own,
# include/<target>/<folder>/<name>.hpp under the build folder, so that "board/serial.hpp"
# is found only by a target that links the serial layer or its fake. A wrong include fails
# to compile; a wrong call fails to link (see station_link_check).
#
# station_expose(TARGET PUBLIC|PRIVATE header...)  headers relative to the current folder
function(station_expose target scope)
  if(scope STREQUAL "PRIVATE")
    set(tree ${CMAKE_BINARY_DIR}/include-private/${target})
  else()
    set(tree ${CMAKE_BINARY_DIR}/include/${target})
  endif()
  foreach(header IN LISTS ARGN)
    get_filename_component(absolute ${header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${absolute})
    get_filename_component(folder ${tree}/${relative} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${absolute} ${tree}/${relative} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${tree})
endfunction()

# The public headers of a list of sources: name.hpp beside each name.cpp that has one.
function(station_source_headers out)
  set(headers)
  foreach(source IN LISTS ARGN)
    string(REGEX REPLACE "\\.cpp$" ".hpp" header ${source})
    if(NOT header STREQUAL source AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      list(APPEND headers ${header})
    endif()
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# Starts a target's include trees afresh at every configure, so that a header a target
# no longer offers does not stay reachable through an old link.
function(station_clear_trees target)
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/include/${target}
    ${CMAKE_BINARY_DIR}/include-private/${target})
endfunction()

# A library passes its link check when every symbol its object files use is defined by
# itself or by the libraries it declares: an executable with an empty main links the whole
# library and its declared dependencies, nothing else but the programs' link seams (the
# board root and the data files' bound).
option(STATION_LINK_CHECKS "Check that every library links exactly what it declares" ON)
set(STATION_LINK_CHECK_MAIN ${CMAKE_BINARY_DIR}/link_check_main.cpp)
file(WRITE ${STATION_LINK_CHECK_MAIN}.in "int main() { return 0; }\n")
configure_file(${STATION_LINK_CHECK_MAIN}.in ${STATION_LINK_CHECK_MAIN} COPYONLY)

function(station_link_check name)
  if(NOT STATION_LINK_CHECKS)
    return()
  endif()
  add_executable(${name}_link_check ${STATION_LINK_CHECK_MAIN})
  target_link_libraries(${name}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>"
    board_root_sandbox data_file_bound)
  set_target_properties(${name}_link_check PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/link_checks)
endfunction()

# station_library(NAME SOURCES a.cpp b.cpp [HEADERS h.hpp] [PRIVATE_HEADERS p.hpp]
#                 [LIBS x y])
# One library of the station, built with the embedded flags. It offers the headers of its
# sources (and HEADERS), and links LIBS, the libraries whose headers and functions it uses.
function(station_library name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "SOURCES;HEADERS;PRIVATE_HEADERS;LIBS")
  add_library(${name} STATIC ${L_SOURCES})
  station_clear_trees(${name})
  station_source_headers(headers ${L_SOURCES})
  station_expose(${name} PUBLIC ${headers} ${L_HEADERS})
  if(L_PRIVATE_HEADERS)
    station_expose(${name} PRIVATE ${L_PRIVATE_HEADERS})
  endif()
  target_compile_options(${name} PRIVATE ${STATION_EMBEDDED_FLAGS})
  if(L_LIBS)
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  endif()
  station_link_check(${name})
endfunction()

# station_fake(NAME SOURCES a.cpp [IMPLEMENTS folder/module.hpp ...] [LIBS x y])
# A fake for unit tests: the whole interface of the modules it IMPLEMENTS (headers given
# relative to the project's root), so that a test links it in place of the real modules.
# It is an object library: its definitions are always in the test, so the linker never
# takes a real object file for a function the fake defines. A fake must define every
# function of the headers it implements; a test that needs one it lacks fails to link
# with duplicate definitions instead of mixing fake and real code unnoticed.
function(station_fake name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 F "" "" "SOURCES;IMPLEMENTS;LIBS")
  add_library(${name} OBJECT ${F_SOURCES})
  station_clear_trees(${name})
  station_source_headers(headers ${F_SOURCES})
  set(implemented)
  foreach(header IN LISTS F_IMPLEMENTS)
    list(APPEND implemented ${PROJECT_SOURCE_DIR}/${header})
  endforeach()
  station_expose(${name} PUBLIC ${headers} ${implemented})
  target_link_libraries(${name} PUBLIC fake_journal ${F_LIBS})
endfunction()

# station_test(NAME SOURCES a_test.cpp [TEST_HEADERS h.hpp] [LIBS x y])
# A unit test executable, registered with CTest (under the emulator in the cross build).
# Every unit test runs with the sandbox board root ("."), so file-touching tests work in
# a temporary directory of their own, on the host and under qemu alike. TEST_HEADERS are
# helpers beside the test that only its own sources include.
function(station_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 T "" "" "SOURCES;TEST_HEADERS;LIBS")
  add_executable(${name} ${T_SOURCES})
  station_clear_trees(${name})
  if(T_TEST_HEADERS)
    station_expose(${name} PRIVATE ${T_TEST_HEADERS})
  endif()
  target_link_libraries(${name} PRIVATE board_root_sandbox ${T_LIBS} GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit)
endfunction()
