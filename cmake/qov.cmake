# Helpers shared by the build files.
find_package(Threads REQUIRED)

# qov_library(name SOURCES file... PUBLIC_HEADERS file... USES lib...)
# A static library of the listed sources (paths relative to the calling folder).
# Its public headers are linked into one folder of their own in the build tree,
# ${CMAKE_BINARY_DIR}/include/<name>, which is all a user of the library sees;
# the folders of its sources stay private to it (and to its own tests, through
# qov_private_access). USES are the libraries it may use, and it links them:
# PRIVATE, unless one of its public headers includes a public header of the
# used library, whose users then need that library's headers too (PUBLIC).
function(qov_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;PUBLIC_HEADERS;USES" ${ARGN})
  set(dirs)
  foreach(src ${Q_SOURCES})
    get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR}/${src} DIRECTORY)
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(public ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${public})
  file(MAKE_DIRECTORY ${public})
  foreach(header ${Q_PUBLIC_HEADERS})
    get_filename_component(base ${header} NAME)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${public}/${base} SYMBOLIC)
  endforeach()
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PRIVATE ${dirs} PUBLIC ${public})
  # The quoted includes of the public headers decide how each used library is linked;
  # an edit of one of those headers configures the build again.
  set(included)
  set(names)
  foreach(header ${Q_PUBLIC_HEADERS})
    get_filename_component(base ${header} NAME)
    list(APPEND names ${base})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" target "${line}")
      get_filename_component(target ${target} NAME)
      list(APPEND included ${target})
    endforeach()
  endforeach()
  foreach(lib ${Q_USES})
    get_property(lib_headers TARGET ${lib} PROPERTY QOV_PUBLIC_HEADERS)
    set(scope PRIVATE)
    foreach(header ${lib_headers})
      if(header IN_LIST included)
        set(scope PUBLIC)
      endif()
    endforeach()
    target_link_libraries(${name} ${scope} ${lib})
  endforeach()
  set_property(TARGET ${name} PROPERTY QOV_PRIVATE_DIRS ${dirs})
  set_property(TARGET ${name} PROPERTY QOV_PUBLIC_HEADERS ${names})
  set_property(TARGET ${name} PROPERTY QOV_USES ${Q_USES})
endfunction()

# qov_private_access(target lib): the target (a test, fuzz target, benchmark or
# developer tool of the library) also sees the library's private headers, and
# so the public headers of the libraries it uses, which those may include.
function(qov_private_access target lib)
  get_property(dirs TARGET ${lib} PROPERTY QOV_PRIVATE_DIRS)
  get_property(uses TARGET ${lib} PROPERTY QOV_USES)
  target_include_directories(${target} PRIVATE ${dirs})
  if(uses)
    target_link_libraries(${target} PRIVATE ${uses})
  endif()
endfunction()

# The compile definitions and options every test program gets (the precompiled header is
# made with the same ones).
function(qov_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    QOV_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QOV_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QOVZUN_BIN="$<TARGET_FILE:qovzun>")
  if(TARGET qovcrypto)
    target_compile_definitions(${target} PRIVATE QOVCRYPTO_LIB="$<TARGET_FILE:qovcrypto>")
  endif()
  # The test files themselves are compiled at -O1 with line tables only: optimising the large
  # functions the test macros expand into was most of the build's time (the heaviest test file:
  # 64 s -> 30 s of CPU in the sanitized build), and -O1 is what the sanitizers advise anyway.
  # The code under test keeps its build's optimisation and debug information.
  target_compile_options(${target} PRIVATE -O1 $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endfunction()

# One precompiled header of GoogleTest, GoogleMock and the standard headers the
# tests use, made once and reused by every test program: parsing those headers
# was most of the time of compiling a test file. It lives in a small program of
# its own (a program, so it is compiled as the test programs are: -fPIE, where a
# library gets -fPIC and the header would not fit them), so no test program
# waits for another to link before it compiles.
function(qov_gtest_pch)
  if(TARGET qov_gtest_pch)
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/qov_gtest_pch.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Only carries the tests' precompiled header.\n")
  endif()
  add_executable(qov_gtest_pch ${stub})
  target_link_libraries(qov_gtest_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  qov_test_definitions(qov_gtest_pch)
  target_precompile_headers(qov_gtest_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <fstream> <functional>
    <map> <memory> <mutex> <set> <sstream> <string> <string_view> <thread> <utility> <vector>)
endfunction()

# qov_gtest(label lib...): one test program of every .cpp in the calling
# folder, each test registered with ctest under the label. The first library
# is the one under test: its private headers are visible to the tests.
function(qov_gtest label)
  find_package(GTest REQUIRED)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(exe test_${label})
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  # The helpers every test folder shares (tests/common).
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  list(GET ARGN 0 tested)
  qov_private_access(${exe} ${tested})
  qov_test_definitions(${exe})
  qov_gtest_pch()
  target_precompile_headers(${exe} REUSE_FROM qov_gtest_pch)
  # Only the programs that run the tool wait for it to link.
  if(label MATCHES "^(cli|zun|legacy|crypto)$")
    add_dependencies(${exe} qovzun)
  endif()
  if(TARGET qovcrypto)
    add_dependencies(${exe} qovcrypto)
  endif()
  include(GoogleTest)
  # The time-out only guards against a hang: the longest tables of the sanitized build take
  # minutes on a loaded two-core machine.
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT 600
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
