# SPDX-License-Identifier: GPL-3.0-or-later
# larkferry_add_test(NAME [SHARES] [LONG])
#
# Builds the test file NAME.cc of tests/ (a GoogleTest executable on
# larkferry_testsupport) or of tests/app/ or tests/ui/ (a Qt Test executable on
# larkferry_qt_testsupport, added only when the application is built), and
# registers it with CTest.
#
#   SHARES  the test unmounts and remounts the loopback shares
#           (support/shares.h, qt_support/loopback_share.h), so it takes turns
#           with the others that do: the resource lock larkferry_shares and the
#           label "shares". A test run by CTest that reaches for the shares
#           without it fails, so a missing SHARES cannot go unnoticed.
#   LONG    a reliability loop that runs larkferryctl hundreds of times (many
#           thousands with LARKFERRY_RELIABILITY_FULL=1): an hour's timeout
#           instead of five minutes.
#
# larkferry_add_remaining_tests() then adds every test file that no call named,
# with neither option, so no test file can drop out of the build.

set(larkferry_test_folders "${CMAKE_CURRENT_LIST_DIR}" "${CMAKE_CURRENT_LIST_DIR}/app"
                           "${CMAKE_CURRENT_LIST_DIR}/ui")

function(larkferry_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SHARES;LONG" "" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "larkferry_add_test(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_property(added GLOBAL PROPERTY larkferry_added_tests)
  if(name IN_LIST added)
    message(FATAL_ERROR "larkferry_add_test(${name}): the test is added twice")
  endif()
  set_property(GLOBAL APPEND PROPERTY larkferry_added_tests ${name})

  set(source "")
  foreach(folder ${larkferry_test_folders})
    if(EXISTS "${folder}/${name}.cc")
      if(NOT source STREQUAL "")
        message(FATAL_ERROR "larkferry_add_test(${name}): ${name}.cc is in two test folders")
      endif()
      set(source "${folder}/${name}.cc")
      get_filename_component(source_folder "${folder}" NAME)
    endif()
  endforeach()
  if(source STREQUAL "")
    message(FATAL_ERROR "larkferry_add_test(${name}): no ${name}.cc in tests/, tests/app/ or tests/ui/")
  endif()
  set(qt_test FALSE)
  if(source_folder STREQUAL "app" OR source_folder STREQUAL "ui")
    set(qt_test TRUE)
    if(NOT LARKFERRY_BUILD_APP)
      return()
    endif()
  endif()

  # Tests run by CTest learn whether they may use the shares; one that is not
  # declared SHARES and tries fails with a sentence that says so.
  set(properties TIMEOUT 300)
  if(arg_LONG)
    set(properties TIMEOUT 3600)
  endif()
  if(arg_SHARES)
    list(APPEND properties LABELS shares RESOURCE_LOCK larkferry_shares)
    set(shares_declared LARKFERRY_TEST_SHARES_DECLARED=1)
  else()
    set(shares_declared LARKFERRY_TEST_SHARES_DECLARED=0)
  endif()

  add_executable(${name} ${source})
  target_compile_definitions(${name} PRIVATE LARKFERRY_CTL="$<TARGET_FILE:larkferryctl>"
                                             LARKFERRY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} larkferryctl)
  if(qt_test)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE larkferry_qt_testsupport)
    # The application itself, for tests that start it as a user does.
    target_compile_definitions(${name} PRIVATE LARKFERRY_APP="$<TARGET_FILE:larkferry>")
    add_dependencies(${name} larkferry)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${properties} ENVIRONMENT
                         "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;${shares_declared}")
  else()
    target_link_libraries(${name} PRIVATE larkferry_testsupport GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ${properties} ENVIRONMENT ${shares_declared})
  endif()
endfunction()

function(larkferry_add_remaining_tests)
  get_property(added GLOBAL PROPERTY larkferry_added_tests)
  set(patterns "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  if(LARKFERRY_BUILD_APP)
    list(APPEND patterns "${CMAKE_CURRENT_SOURCE_DIR}/app/*_test.cc"
         "${CMAKE_CURRENT_SOURCE_DIR}/ui/*_test.cc")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    if(NOT name IN_LIST added)
      larkferry_add_test(${name})
    endif()
  endforeach()
endfunction()
