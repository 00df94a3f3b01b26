# Helpers shared by every folder.

# Warnings on for our own code; fatal only when LAUNCHER_WERROR asks (the presets and CI do, a
# packager's build with another compiler does not fail on a new warning).
function(launcher_warnings target)
  set(werror "")
  if(LAUNCHER_WERROR)
    set(werror -Werror)
    # GCC 12 at -O3 reports a false -Wrestrict inside libstdc++'s operator+(const char*,
    # std::string&&) (GCC bug 105329, fixed in 13): it stays a warning there.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      list(APPEND werror $<$<CONFIG:Release>:-Wno-error=restrict>)
    endif()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic ${werror}
    -Wno-missing-field-initializers)
endfunction()

# launcher_library(NAME SOURCES... [LIBS ...]) : a static library of one subsystem, with
# include root src/ so that code includes "common/file.hpp", "bridge/api.hpp", ...
function(launcher_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  launcher_warnings(${name})
endfunction()

# launcher_loaded_module(NAME LIB [NO_UNDEFINED]) : liblauncher-NAME.so beside the launcher, which
# loads it at its first use: this folder's module.cpp (the entry table) over LIB, exporting only
# what this folder's module.map names. NO_UNDEFINED: every reference resolves inside the module
# (leave it out for a module that binds to the launcher's exports).
function(launcher_loaded_module name lib)
  cmake_parse_arguments(ARG "NO_UNDEFINED" "" "" ${ARGN})
  set(target launcher-${name})
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/module.map)
  add_library(${target} MODULE module.cpp)
  add_dependencies(${target} module_build_id)
  target_link_libraries(${target} PRIVATE ${lib})
  set_target_properties(${target} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${LAUNCHER_BIN_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  if(ARG_NO_UNDEFINED)
    target_link_options(${target} PRIVATE LINKER:--no-undefined)
  endif()
  launcher_warnings(${target})
  install(TARGETS ${target} LIBRARY DESTINATION bin)
endfunction()

# launcher_module_host(TARGET) : the executable TARGET exports its common and net code, which
# liblauncher-torrent.so leaves undefined so that it binds to the executable's one copy (the
# deleteme folder, the error categories, the HTTP client's loader...). Only those: the rest
# stays the executable's own.
function(launcher_module_host target)
  target_link_options(${target} PRIVATE
    "LINKER:--export-dynamic-symbol=_ZN6common*" "LINKER:--export-dynamic-symbol=_ZNK6common*"
    "LINKER:--export-dynamic-symbol=_ZN3net*" "LINKER:--export-dynamic-symbol=_ZNK3net*")
endfunction()

# launcher_test(NAME SOURCES... [LIBS ...] [NEEDS_DISPLAY]) : one GoogleTest program, built
# into build/tests (not bin/, which stays an installable copy) and registered with CTest.
function(launcher_test name)
  cmake_parse_arguments(ARG "NEEDS_DISPLAY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LAUNCHER_TEST_DIR})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # The shared fixtures of tests/testing (a static library: a program takes only what it uses).
  if(TARGET test_fixtures)
    target_link_libraries(${name} PRIVATE test_fixtures)
  endif()
  target_compile_definitions(${name} PRIVATE
    LAUNCHER_BIN_DIR="${LAUNCHER_BIN_DIR}"
    LAUNCHER_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    LAUNCHER_TEST_DIR="${LAUNCHER_TEST_DIR}")
  # Test programs keep their own inline copies of library templates to themselves: a sanitized
  # copy exported from the program would otherwise be used by shared libraries such as
  # JavaScriptCore, whose objects UBSan's vptr check does not know.
  target_compile_options(${name} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  launcher_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
