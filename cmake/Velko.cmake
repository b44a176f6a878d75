# Helpers shared by the module folders. Sources are globbed so that a new component is one new pair of
# files, with no list to keep in step.

# velko_library(NAME DIR [DEPS ...]): a static library of every .cpp below DIR.
function(velko_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# velko_test_dirs(ROOT [DEPS ...]): one test program per folder below ROOT that holds *.cpp files,
# named after the folder's path (tests/MiratCore/Foundation -> test_MiratCore_Foundation).
function(velko_test_dirs root)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${root}/*.cpp)
  set(dirs "")
  foreach(f ${all})
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  # X11 folders have rules of their own: each runs as one test inside scripts/x11-session.
  list(FILTER dirs EXCLUDE REGEX "/x11$")
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${d})
    string(REPLACE "/" "_" tname "test_${rel}")
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*.cpp)
    add_executable(${tname} ${srcs})
    target_include_directories(${tname} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    velko_unity(${tname})
    # tests/MiratCore/<Sub> links only that subsystem's library (and what it declares it needs).
    set(deps ${ARG_DEPS})
    string(REGEX MATCH "^MiratCore/([A-Za-z]+)" m "${rel}")
    if(m AND TARGET miratcore_${CMAKE_MATCH_1})
      list(TRANSFORM deps REPLACE "^miratcore$" "miratcore_${CMAKE_MATCH_1}")
    endif()
    target_link_libraries(${tname} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
    # ctest starts a program once per case: linked at a fixed address, a start skips the dynamic loader's
    # pass over the sanitized code's 650,000 relocations, a fifth of its CPU. Qt wants the programs that
    # use it position-independent, so the application's tests stay so.
    if(NOT "velko_dock_app" IN_LIST ARG_DEPS)
      target_link_options(${tname} PRIVATE -no-pie)
    endif()
    velko_gtest_entries(${tname})
  endforeach()
endfunction()

# velko_gtest_entries(TARGET): the CTest entries of a test program, listed from the program when CTest
# starts (cmake/GtestEntries.cmake). One entry runs all its cases in one start of the program: a start
# with the sanitizers costs more CPU than most cases. The suites in VELKO_CASE_SUITES, whose cases each
# run for many seconds, have an entry per case instead, so that they spread over the cores, each allowed
# VELKO_CASE_TIMEOUT seconds. Every entry runs through scripts/gtest-suite, whose own code for "every
# case skipped" is VELKO_SKIP_CODE (the programs' statuses, 77 included, never pass through it).
set(VELKO_CASE_SUITES RelocationCrash StoreMoveCrash)
# The longest take 35 s in the ci build on two quiet cores, 95 s with two other busy threads per core,
# 215 s with seven: the limit is for a hang, not for a loaded machine.
set(VELKO_CASE_TIMEOUT 900)
set(VELKO_SKIP_CODE 99)
set(VELKO_TEST_RUNNER ${CMAKE_SOURCE_DIR}/scripts/gtest-suite)
function(velko_gtest_entries target)
  velko_gtest_entries_script(${target} script)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
# velko_gtest_entries_script(TARGET OUT [CASE_SUITES SUITE...]): writes the script that adds TARGET's
# entries, and names it in OUT, for CTest to include (the tests of the entries include one of their own).
function(velko_gtest_entries_script target out)
  cmake_parse_arguments(ARG "" "" "CASE_SUITES" ${ARGN})
  if(NOT ARG_CASE_SUITES)
    set(ARG_CASE_SUITES ${VELKO_CASE_SUITES})
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_entries.cmake)
  file(GENERATE OUTPUT ${script} CONTENT "set(program [==[$<TARGET_FILE:${target}>]==])
set(target [==[${target}]==])
set(workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(case_suites [==[${ARG_CASE_SUITES}]==])
set(case_timeout ${VELKO_CASE_TIMEOUT})
set(runner [==[${VELKO_TEST_RUNNER}]==])
set(skip_code ${VELKO_SKIP_CODE})
include([==[${CMAKE_SOURCE_DIR}/cmake/GtestEntries.cmake]==])
")
  set(${out} ${script} PARENT_SCOPE)
endfunction()

# velko_unity(TARGET): compiles a test program's sources in batches of VELKO_UNITY_BATCH, each batch one
# translation unit, so that the headers and the templates they instantiate are compiled once per batch
# rather than once per file. The files of a batch share one scope, so two helpers of one name at file
# scope (an anonymous namespace included) are a redefinition, and a `using namespace` reaches the files
# after it. Each program compiles as one whole batch (-DVELKO_UNITY_BATCH=0), so a clash involves a new
# file: wrap that file, below its includes, in a namespace named after it (`namespace footest {` for
# FooTest.cpp), or list it in tests/CMakeLists.txt among the files compiled alone.
option(VELKO_UNITY "Compile the test programs in batches of sources" ON)
set(VELKO_UNITY_BATCH 8 CACHE STRING "Sources per batch of a test program")
function(velko_unity target)
  if(VELKO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELKO_UNITY_BATCH})
  endif()
endfunction()

# The libraries' sources that define a file-scope helper of the same name as another source of their
# library: they compile alone, never in a batch beside it. velko_alone(DIR) says so for the targets of DIR
# (source properties hold only in the folder they are set for). The backends' common source, which two
# libraries hold, compiles alone too, so that a program linking both takes it from one only.
set(VELKO_ALONE
    ${CMAKE_SOURCE_DIR}/Platform/include/platform/Platform.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Cleanup/CleanupRemoval.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Cleanup/SimulatorImages.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Cleanup/UninstallLeftovers.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Cleanup/UninstallRemembered.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Disk/DiskUsage.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Disk/RelocationMove.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Power/PowerSummary.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Sampler/CompactStatus.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Sensors/SensorReport.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Simulators/SimHealth.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Simulators/SimIdle.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Simulators/SimLedger.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Simulators/SimProbe.cpp
    ${CMAKE_SOURCE_DIR}/MiratCore/Windows/MenuBarTrigger.cpp
    ${CMAKE_SOURCE_DIR}/Platform/linux/NetworkInterfacesLinux.cpp
    ${CMAKE_SOURCE_DIR}/Platform/linux/PairedDevicesLinux.cpp
    ${CMAKE_SOURCE_DIR}/Platform/linux/SmcLinux.cpp
    ${CMAKE_SOURCE_DIR}/Velko_Dock/Views/SnappingOverlay.cpp
    ${CMAKE_SOURCE_DIR}/Support/FolderMove.cpp)
function(velko_alone dir)
  set_source_files_properties(${VELKO_ALONE} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# velko_unity_libraries(DIR): with VELKO_UNITY_LIBRARIES, the static libraries of DIR compile in batches
# as the test programs do. Only for builds from nothing, as CI's: an edit rebuilds the whole batch.
option(VELKO_UNITY_LIBRARIES "Compile the libraries in batches of sources too" OFF)
function(velko_unity_libraries dir)
  if(NOT VELKO_UNITY_LIBRARIES)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      velko_unity(${t})
    endif()
  endforeach()
endfunction()

# velko_pch(TARGET [GTEST] [QT] [SHARE KEY]): precompiles the heavy headers for a target's sources. Only
# with clang, whose precompiled headers stay small; the CI build spends most of its time parsing these.
# Targets given the same KEY compile with the same flags and reuse the first one's header, so that it is
# built once rather than once per program (clang refuses one built with other sanitizer or PIE flags).
option(VELKO_PCH "Precompile the heavy library headers (clang only)" ON)
function(velko_pch target)
  cmake_parse_arguments(ARG "GTEST;QT" "SHARE" "" ${ARGN})
  if(NOT VELKO_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  if(ARG_SHARE)
    get_property(host GLOBAL PROPERTY VELKO_PCH_HOST_${ARG_SHARE})
    if(host)
      target_precompile_headers(${target} REUSE_FROM ${host})
      return()
    endif()
    set_property(GLOBAL PROPERTY VELKO_PCH_HOST_${ARG_SHARE} ${target})
  endif()
  set(headers <algorithm> <chrono> <functional> <map> <memory> <optional> <string> <vector>
    <nlohmann/json.hpp> <fmt/format.h>)
  if(ARG_GTEST)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  if(ARG_QT)
    list(APPEND headers <QtWidgets/QtWidgets>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
