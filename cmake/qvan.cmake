# qvan_library(<folder> <deps...>): builds src/<folder>/*.cpp into qvan_<folder>.
# main.cpp files are program entry points, and allocator.cpp the settings of
# a program's allocator: both stay out of the library.
function(qvan_library folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(main|allocator)\\.cpp$")
  set(target qvan_${folder})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARGN})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
endfunction()

# qvan_test(<folder> <deps...>): one GoogleTest binary per tests/<folder>.
function(qvan_test folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target test_${folder})
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARGN} qvan_testutil GTest::gtest GTest::gmock GTest::gtest_main)
  # The tests' own code (fixtures, assertions, JSON literals) builds without
  # optimisation, which halves its build time under the sanitizers; the
  # libraries it tests keep the flags of the build type.
  target_compile_options(${target} PRIVATE -O0)
  # Tests that run the node itself find it through QVAN_NODE_BINARY.
  target_compile_definitions(${target} PRIVATE QVAN_NODE_BINARY="$<TARGET_FILE:zeridoded>")
  add_dependencies(${target} zeridoded)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
