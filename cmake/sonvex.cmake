# Helpers shared by every module's CMakeLists.

# What ctest gives every test: the programs they start honour their test switches only under test
# (sidecar/wire/test_switches.h).
set(SONVEX_TEST_ENVIRONMENT "SONVEX_UNDER_TEST=1")

# sonvex_module(NAME DIR [DEPS ...]): a static library from every .cpp in DIR; its headers are
# included as "<module>/<file>.h" from host/src.
function(sonvex_module name dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/host/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/host/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
endfunction()

# sonvex_test_code(TARGET): test programs build lighter than the product. Tests check behaviour,
# not speed, and most of their compile time goes to optimising and describing template-heavy
# fixtures; -O1 without debug information halves it and keeps the suites quick to run.
# (The product's libraries they link keep the build type's flags; benchmarks are not test code.)
function(sonvex_test_code target)
  if(NOT SONVEX_DEBUGGABLE_TESTS)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1 -g0>)
  endif()
endfunction()

# sonvex_test_suite(NAME DIR [DEPS ...] [SOUND_SERVER_TESTS gtest-pattern...]): one GoogleTest
# executable from every .cpp in DIR, registered with ctest test by test. Tests that play through,
# record from or reconfigure the shared test sound server are named in SOUND_SERVER_TESTS: they
# hold a ctest resource lock so two of them never run at once (one test's sink changes would be
# another's wrong recording).
function(sonvex_test_suite name dir)
  if(NOT SONVEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "DEPS;SOUND_SERVER_TESTS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  sonvex_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/host/tests)
  target_compile_definitions(${name} PRIVATE
    SONVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SONVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_SOUND_SERVER_TESTS)
    list(JOIN T_SOUND_SERVER_TESTS ":" sound_filter)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${sound_filter}"
      PROPERTIES TIMEOUT 300 ENVIRONMENT "${SONVEX_TEST_ENVIRONMENT}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${sound_filter}"
      PROPERTIES TIMEOUT 300 RESOURCE_LOCK sound_server ENVIRONMENT "${SONVEX_TEST_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ENVIRONMENT "${SONVEX_TEST_ENVIRONMENT}")
  endif()
endfunction()

# sonvex_bench(NAME SOURCES... DEPS ...): a Google Benchmark executable.
function(sonvex_bench name)
  if(NOT SONVEX_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/host/tests)
  target_compile_definitions(${name} PRIVATE SONVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# sonvex_linked_targets(TARGET OUT): every sonvex_* target TARGET links, directly or through other
# sonvex_* targets. Call it once all modules are defined.
function(sonvex_linked_targets target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${t} ${prop})
      foreach(l IN LISTS links)
        if(TARGET ${l} AND l MATCHES "^sonvex_" AND NOT l IN_LIST seen)
          list(APPEND seen ${l})
          list(APPEND todo ${l})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
