# Helpers shared by the build files.
find_package(Threads REQUIRED)

# qov_library(name dir...): a static library of every .cpp/.c file in the
# given folders (not recursive). Folders may still be empty while a
# subsystem is being built; the library then holds one empty unit.
function(qov_library name)
  set(srcs)
  set(incs)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND srcs ${found})
    list(APPEND incs ${CMAKE_SOURCE_DIR}/${dir})
  endforeach()
  if(name STREQUAL "zuncore")
    list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  endif()
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stub_${name}.cpp)
    file(WRITE ${stub} "// ${name} has no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${incs})
endfunction()

# qov_gtest(label lib...): one test program of every .cpp in the calling
# folder, each test registered with ctest under the label.
function(qov_gtest label)
  find_package(GTest REQUIRED)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(exe test_${label})
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    QOV_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QOV_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QOVZUN_BIN="$<TARGET_FILE:qovzun>")
  # Only the programs that run the tool wait for it to link.
  if(label MATCHES "^(cli|zun|legacy|crypto)$")
    add_dependencies(${exe} qovzun)
  endif()
  if(TARGET qovcrypto)
    add_dependencies(${exe} qovcrypto)
    target_compile_definitions(${exe} PRIVATE QOVCRYPTO_LIB="$<TARGET_FILE:qovcrypto>")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
