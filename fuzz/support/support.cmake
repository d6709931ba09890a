# The fuzz targets' support (included by fuzz/CMakeLists.txt and, for the
# replay of their inputs, tests/CMakeLists.txt): object libraries, as the
# getaddrinfo and connect of no_network.cpp must be linked into every target
# though nothing names them.  zu_fuzz_daemon is for targets that run the
# daemon in their process.
set(dir ${CMAKE_SOURCE_DIR}/fuzz/support)
add_library(zu_fuzz_support OBJECT ${dir}/fuzz_root.cpp ${dir}/no_network.cpp ${dir}/peer_io.cpp
  ${dir}/texts.cpp ${CMAKE_SOURCE_DIR}/host/demo/cg_text.cpp)
target_include_directories(zu_fuzz_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zu_fuzz_support PUBLIC zu_common vmiof dl)
if(TARGET zu_daemon_core)
  add_library(zu_fuzz_daemon OBJECT ${dir}/daemon_host.cpp)
  target_link_libraries(zu_fuzz_daemon PUBLIC zu_fuzz_support zu_daemon_core)
endif()
if(TARGET zu_filter_core)
  add_library(zu_fuzz_filter OBJECT ${dir}/filter_host.cpp)
  target_link_libraries(zu_fuzz_filter PUBLIC zu_fuzz_support zu_filter_core)
endif()
