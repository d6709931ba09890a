# The fuzz targets' checked-in inputs replayed through the same targets (the
# harnesses of fuzz/, built here with this build's compiler and sanitizers):
# one executable per target, one test per input (replay_test.cpp).
include(${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
include(${CMAKE_SOURCE_DIR}/fuzz/support/support.cmake)
foreach(name ${ZU_FUZZ_TARGETS})
  set(target fuzz_replay_${name})
  add_executable(${target} ${CMAKE_SOURCE_DIR}/fuzz/${name}_fuzz.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_test.cpp)
  target_link_libraries(${target} PRIVATE zu_fuzz_support ${ZU_FUZZ_LIBS_${name}} gtest gtest_main)
  target_compile_definitions(${target} PRIVATE ZU_FUZZ_TARGET="${name}"
                             ZU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${ZU_TEST_TIMEOUT})
endforeach()
target_compile_definitions(fuzz_replay_provider_args PRIVATE
  ZU_FUZZ_PROVIDER_PATH="$<TARGET_FILE:dorvelprovider>")
add_dependencies(fuzz_replay_provider_args dorvelprovider)
