# qv_module(NAME SOURCES... [DEPS ...]): one static library per module folder. Headers are
# included as "<module>/<file>.h" from src/, so a module's dependencies are visible here.
function(qv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${M_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_${name} PUBLIC ${M_DEPS})
endfunction()

# qv_test(NAME LABEL SOURCES... DEPS ...): one GoogleTest executable registered with CTest.
function(qv_test name label)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 30)
endfunction()
