# Warnings applied privately to every target of this project.
set(IRC_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  -Wmissing-declarations -Wundef)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND IRC_WARNINGS -Wthread-safety)
endif()
if(IRC_WERROR)
  list(APPEND IRC_WARNINGS -Werror)
endif()

function(irc_warnings target)
  target_compile_options(${target} PRIVATE ${IRC_WARNINGS})
endfunction()

# irc_area(NAME SOURCES src... LIBS lib...)
# One area of the library, compiled as an object library and folded into irc.
function(irc_area name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(irc_${name} OBJECT ${A_SOURCES})
  target_include_directories(irc_${name}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(irc_${name} PUBLIC Threads::Threads ${A_LIBS})
  set_target_properties(irc_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  irc_warnings(irc_${name})
  set(IRC_AREAS ${IRC_AREAS} ${name} PARENT_SCOPE)
endfunction()

# irc_test(NAME SOURCES test.cpp... AREAS area... [LIBS lib...])
# A GoogleTest executable that links only the areas it names, so an area can
# be built and tested while another one is being changed.
function(irc_test name)
  set(IRC_TEST_DEFS ${IRC_TEST_DEFS} ${name} PARENT_SCOPE)
  cmake_parse_arguments(T "" "" "SOURCES;AREAS;LIBS" ${ARGN})
  set(IRC_TEST_${name}_SOURCES ${T_SOURCES} PARENT_SCOPE)
  set(IRC_TEST_${name}_AREAS ${T_AREAS} PARENT_SCOPE)
  set(IRC_TEST_${name}_LIBS ${T_LIBS} PARENT_SCOPE)
endfunction()

function(irc_define_test name)
  add_executable(${name} ${IRC_TEST_${name}_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/tests)
  foreach(area IN LISTS IRC_TEST_${name}_AREAS)
    target_link_libraries(${name} PRIVATE irc_${area})
  endforeach()
  target_link_libraries(${name} PRIVATE ${IRC_TEST_${name}_LIBS}
    GTest::gmock GTest::gtest_main nlohmann_json::nlohmann_json)
  target_compile_definitions(${name} PRIVATE
    IRC_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    IRC_BINARY_DIR="${PROJECT_BINARY_DIR}")
  irc_warnings(${name})
  # Parameter values stay out of test names: many are records without a
  # printer, shown as raw bytes.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "IRC_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
