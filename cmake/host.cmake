# The host build: the library's sources compiled natively against hostwin/,
# the project's own Win32 layer, once per variant: plain, with AddressSanitizer
# and UndefinedBehaviorSanitizer, and with ThreadSanitizer.  Each variant runs
# every host test.
include(GoogleTest)

set(VX_WARNINGS -Wall -Wextra -Werror=return-type)
set(VX_HOST_VARIANTS plain asan tsan CACHE STRING "host build variants to build")
set(VX_FLAGS_plain "")
set(VX_FLAGS_asan -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
set(VX_FLAGS_tsan -fsanitize=thread -fno-omit-frame-pointer)

file(GLOB VX_HOSTWIN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/hostwin/*.cpp)
file(GLOB VX_HOST_TEST_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/host/*.cpp
  ${PROJECT_SOURCE_DIR}/tests/common/*.cpp)
file(GLOB VX_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)

find_package(Threads REQUIRED)

foreach(variant IN LISTS VX_HOST_VARIANTS)
  set(flags ${VX_FLAGS_${variant}})

  add_library(hostwin_${variant} STATIC ${VX_HOSTWIN_SOURCES})
  target_include_directories(hostwin_${variant} PUBLIC ${PROJECT_SOURCE_DIR}/hostwin/include)
  target_compile_options(hostwin_${variant} PRIVATE ${VX_WARNINGS} ${flags})
  target_link_libraries(hostwin_${variant} PUBLIC Threads::Threads)
  target_link_options(hostwin_${variant} PUBLIC ${flags})

  add_library(vxcore_${variant} STATIC ${VX_LIBRARY_SOURCES})
  target_include_directories(vxcore_${variant} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # The library raises no C++ exceptions and asks no type of its objects.
  target_compile_options(vxcore_${variant} PRIVATE ${VX_WARNINGS} ${flags} -fno-exceptions -fno-rtti)
  target_link_libraries(vxcore_${variant} PUBLIC hostwin_${variant})

  vx_add_gtest(gtest_${variant})
  target_compile_options(gtest_${variant} PRIVATE ${flags})
  target_link_libraries(gtest_${variant} PUBLIC Threads::Threads)

  add_executable(host_tests_${variant} ${VX_HOST_TEST_SOURCES} ${VX_TEST_SUPPORT_SOURCES})
  target_include_directories(host_tests_${variant} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(host_tests_${variant} PRIVATE ${VX_WARNINGS} ${flags})
  target_link_libraries(host_tests_${variant} PRIVATE vxcore_${variant} gtest_${variant})
  gtest_discover_tests(host_tests_${variant}
    TEST_PREFIX "${variant}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
endforeach()

if(EXISTS ${PROJECT_SOURCE_DIR}/tests/bench/CMakeLists.txt)
  add_subdirectory(tests/bench)
endif()

# The protocols shared between threads and processes, checked exhaustively by
# spin.  The ring shared between processes (tests/model/share_ring.pml); the
# store lock (src/store/lock.pml, whose header describes each configuration):
# three threads and a sweeper, any one of them ended at any step; two threads
# and a sweeper, any two ended; a thread that ends and a later one that gets
# its record again, with kills; and the two orders of the code before the fix,
# each of which must fail.  The lock's model stops its threads by a rendezvous
# from an escape, which spin's partial-order reduction cannot vouch for: its
# verifier is built without it.  model.store_lock takes about 4 minutes and
# 5 GB, model.store_lock.reuse about a minute and 3 GB: they run alone.
set(vx_spin_check ${PROJECT_SOURCE_DIR}/cmake/spin-check.sh)
add_test(NAME model.share_ring COMMAND ${vx_spin_check} ${PROJECT_SOURCE_DIR}/tests/model/share_ring.pml pass)
set(vx_lock_model ${PROJECT_SOURCE_DIR}/src/store/lock.pml)
set(vx_lock_check ${vx_spin_check} ${vx_lock_model})
add_test(NAME model.store_lock COMMAND ${vx_lock_check} pass --cc=-DNOREDUCE -DNW=3 -DKILLS=1 -DONE_STEP_SET)
add_test(NAME model.store_lock.kills2 COMMAND ${vx_lock_check} pass --cc=-DNOREDUCE -DNW=2 -DKILLS=2)
add_test(NAME model.store_lock.reuse COMMAND ${vx_lock_check} pass --cc=-DNOREDUCE -DNW=2 -DLIVES0=2 -DKILLS=1)
add_test(NAME model.store_lock.reuse_kills2 COMMAND ${vx_lock_check} pass --cc=-DNOREDUCE -DNW=1 -DLIVES0=2 -DKILLS=2)
add_test(NAME model.store_lock.old_scan COMMAND ${vx_lock_check} fail --cc=-DNOREDUCE -DNW=3 -DKILLS=1 -DOLD_SCAN)
add_test(NAME model.store_lock.old_wake COMMAND ${vx_lock_check} fail --cc=-DNOREDUCE -DNW=3 -DKILLS=1 -DOLD_WAKE)
set_tests_properties(model.store_lock PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
set_tests_properties(model.store_lock.reuse PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
