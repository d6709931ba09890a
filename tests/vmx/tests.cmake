# vmx's tests (included by tests/CMakeLists.txt): the real vmx program run
# against disks made in each test, with the filter library built beside it
# or a filter of the tests' own that logs the operations vmx drives.
zu_add_tests(vmx zu_vmx)
add_library(vmx_op_log_filter MODULE ${CMAKE_CURRENT_SOURCE_DIR}/vmx/fixtures/op_log_filter.cpp)
target_link_libraries(vmx_op_log_filter PRIVATE vmiof)
file(GLOB ZU_VMX_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vmx/*_test.cpp)
foreach(src ${ZU_VMX_TESTS})
  get_filename_component(name ${src} NAME_WE)
  add_dependencies(vmx_${name} vmx vmx_op_log_filter)
endforeach()
