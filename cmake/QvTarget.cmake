# Common compile settings for every target of ours.
function(qv_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# QV_FUZZ: every library carries libFuzzer's coverage hooks and ASan + UBSan; only clang has them.
if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR QV_SANITIZE)
    message(FATAL_ERROR "QV_FUZZ needs clang and no QV_SANITIZE: "
                        "-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  # GF(2^8)'s 64 K-entry product table is built at compile time: past clang's default step limit.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fconstexpr-steps=33554432)
  add_link_options(-fsanitize=address,undefined)
endif()

# What ThreadSanitizer must not hold against us; linked into the agent and every test.
set(QV_TSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/../capture/x11_tsan_suppressions.cpp)
function(qv_tsan_suppressions target)
  if(QV_SANITIZE STREQUAL "thread")
    target_sources(${target} PRIVATE ${QV_TSAN_SUPPRESSIONS})
  endif()
endfunction()

# QV_SANITIZE=ON: AddressSanitizer + UndefinedBehaviorSanitizer; QV_SANITIZE=thread: ThreadSanitizer.
if(QV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# qv_add_library(name SOURCES... DEPS ...): one library per folder.
function(qv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qv_target_options(${name})
endfunction()

# qv_add_test(name SOURCES... DEPS ... [LABELS ...] [TIMEOUT s])
function(qv_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)  # an empty value would swallow the next property name
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qv_testsupport qv_test_fresh_state GTest::gtest GTest::gmock
                                                GTest::gtest_main)
  qv_target_options(${name})
  qv_tsan_suppressions(${name})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    # One value per property: a list here would be split into separate arguments.
    ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "QV_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()
