# vmx's tests (included by tests/CMakeLists.txt): the real vmx program run
# against disks made in each test, with the filter library built beside it
# or a filter of the tests' own that logs the operations vmx drives, and a
# library preloaded into a vmx to pause it after each of its attaches.
zu_add_tests(vmx zu_vmx)
add_library(vmx_op_log_filter MODULE ${CMAKE_CURRENT_SOURCE_DIR}/vmx/fixtures/op_log_filter.cpp)
target_link_libraries(vmx_op_log_filter PRIVATE vmiof)
add_library(vmx_pause_after_attach MODULE
            ${CMAKE_CURRENT_SOURCE_DIR}/vmx/fixtures/pause_after_attach.cpp)
target_include_directories(vmx_pause_after_attach PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(vmx_pause_after_attach PRIVATE ${CMAKE_DL_LIBS})
add_library(vmx_pause_before_hold MODULE
            ${CMAKE_CURRENT_SOURCE_DIR}/vmx/fixtures/pause_before_hold.cpp)
target_include_directories(vmx_pause_before_hold PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(vmx_pause_before_hold PRIVATE ${CMAKE_DL_LIBS})
file(GLOB ZU_VMX_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vmx/*_test.cpp)
foreach(src ${ZU_VMX_TESTS})
  get_filename_component(name ${src} NAME_WE)
  add_dependencies(vmx_${name} vmx vmx_op_log_filter vmx_pause_after_attach
                  vmx_pause_before_hold)
endforeach()
