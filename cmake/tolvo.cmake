# tolvo_library(NAME [SOURCES ...] [PUBLIC ...] [PRIVATE ...]): one static library per source
# folder. Without SOURCES it takes every .cpp file of the folder. PUBLIC names what the folder's
# headers include, PRIVATE what only its sources use, so a user of the library sees no more than
# its headers show.
function(tolvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tolvo_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(tolvo_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tolvo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tolvo_${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# tolvo_test(NAME [SOURCES ...] DEPS ... [PORTS] [HOSTNS] [LABELS ...]): a GoogleTest program,
# discovered into ctest with the given ctest labels. Without SOURCES it takes every *_test.cpp
# file of the folder.
# PORTS marks tests that bind the client's fixed loopback ports: as root each runs in a network
# namespace of its own, otherwise they share one ctest resource lock.
# HOSTNS marks tests that start, signal and route for real: each runs through kit/hostns-run in
# pid, mount and network namespaces of its own, and skips where it cannot have them.
# A ThreadSanitizer build registers only the programs named in TOLVO_TSAN_SUITES.
function(tolvo_test name)
  cmake_parse_arguments(ARG "PORTS;HOSTNS" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tolvo_testkit GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TOLVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             TOLVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props "")
  if(ARG_HOSTNS)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/kit/hostns-run)
  elseif(ARG_PORTS)
    if(TOLVO_NETNS)
      set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/kit/netns-run)
    else()
      list(APPEND props RESOURCE_LOCK loopback_ports)
    endif()
  endif()
  if(TOLVO_SANITIZE)
    # The leak check at exit reads the dynamic TLS records that the __tls_get_addr interceptor keeps;
    # with the GL driver's modules loaded at run time one of them now and then holds a bogus range,
    # and the checker crashes after a passing test. Only those modules' TLS goes unscanned.
    list(APPEND props ENVIRONMENT ASAN_OPTIONS=intercept_tls_get_addr=0)
  endif()
  if(TOLVO_TSAN)
    if(NOT name IN_LIST TOLVO_TSAN_SUITES)
      return()
    endif()
    list(APPEND props ENVIRONMENT
      "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
  endif()
  if(ARG_LABELS)
    list(JOIN ARG_LABELS "\\;" labels)
    list(APPEND props LABELS ${labels})
  endif()
  if(props)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# tolvo_embed(TARGET FILE SYMBOL): compiles FILE's bytes into TARGET as
# `extern const std::string_view tolvo::embedded::SYMBOL`.
function(tolvo_embed target file symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# tolvo_fuzz_test(NAME): the libFuzzer target NAME of the folder's fuzz/ folder, run for a bounded
# time through tests/kit/run-fuzz on the seeds in fuzz/seeds/NAME. Every fuzz target of the tree is
# built by clang in one project of its own (cmake/fuzz), since the rest of the tree is built by g++;
# the sources they share are compiled once.
function(tolvo_fuzz_test name)
  if(TOLVO_TSAN)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT TARGET tolvo_fuzz_build)
    find_program(TOLVO_CLANG NAMES clang-14 REQUIRED)
    find_program(TOLVO_CLANGXX NAMES clang++-14 REQUIRED)
    set(launcher "")
    if(CCACHE_PROGRAM)
      set(launcher -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM} -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
    endif()
    include(ExternalProject)
    ExternalProject_Add(tolvo_fuzz_build
      SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/fuzz
      BINARY_DIR ${dir}
      CMAKE_ARGS -DCMAKE_C_COMPILER=${TOLVO_CLANG} -DCMAKE_CXX_COMPILER=${TOLVO_CLANGXX} ${launcher}
                 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j 2
      BUILD_ALWAYS ON
      INSTALL_COMMAND "")
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/kit/run-fuzz ${dir}/bin/${name} ${dir}/run/${name}
                                 ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${name})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
