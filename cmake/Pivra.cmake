# Shared build rules: warnings, sanitizers, and one helper per kind of target.
#
#   pivra_library(<name> [FOLDERS ...] [DEPS ...])
#                                     static library pivra_<name> from the folder's *.cpp
#                                     and those of the named subfolders
#   pivra_test(<label> [DEPS ...])    GoogleTest binary tests_<label>, registered with CTest
#   pivra_bench(<name> [DEPS ...])    Google Benchmark program bench_<name>
#   pivra_fuzz(<name> [DEPS ...])     libFuzzer harness fuzz_<name> (only with PIVRA_FUZZ)

add_compile_options(-Wall -Wextra)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_program(PIVRA_CCACHE ccache)
if(PIVRA_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${PIVRA_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${PIVRA_CCACHE})
endif()

if(PIVRA_SANITIZE)
  if(NOT PIVRA_SANITIZE MATCHES "^(address|undefined|thread)$")
    message(FATAL_ERROR "PIVRA_SANITIZE must be address, undefined or thread")
  endif()
  add_compile_options(-fsanitize=${PIVRA_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PIVRA_SANITIZE})
  if(PIVRA_SANITIZE STREQUAL "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(PIVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PIVRA_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(pivra_library name)
  cmake_parse_arguments(A "" "" "FOLDERS;DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(folder ${A_FOLDERS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  if(sources)
    add_library(pivra_${name} STATIC ${sources})
    target_include_directories(pivra_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(pivra_${name} PUBLIC ${A_DEPS})
  else()
    add_library(pivra_${name} INTERFACE)
    target_include_directories(pivra_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(pivra_${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

if(PIVRA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()

# An executable named <target> from the folder's *.cpp, linked to <libraries>;
# sets <target>_made in the caller when the folder has sources.
function(_pivra_executable target)
  cmake_parse_arguments(A "" "" "LIBRARIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    set(${target}_made FALSE PARENT_SCOPE)
    return()
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_LIBRARIES})
  set(${target}_made TRUE PARENT_SCOPE)
endfunction()

function(pivra_test label)
  if(NOT PIVRA_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  _pivra_executable(tests_${label} LIBRARIES ${A_DEPS} GTest::gtest_main GTest::gmock)
  if(tests_${label}_made)
    # The process-wide settings every test program shares with the program's main.
    target_sources(tests_${label} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/TestProcess.cpp)
    gtest_discover_tests(tests_${label}
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

if(PIVRA_BENCH)
  find_package(benchmark REQUIRED)
endif()

function(pivra_bench name)
  if(PIVRA_BENCH)
    cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
    _pivra_executable(bench_${name} LIBRARIES ${A_DEPS} benchmark::benchmark)
    if(bench_${name}_made)
      target_sources(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/TestProcess.cpp)
    endif()
  endif()
endfunction()

function(pivra_fuzz name)
  if(NOT PIVRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  _pivra_executable(fuzz_${name} LIBRARIES ${A_DEPS})
  if(fuzz_${name}_made)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()
