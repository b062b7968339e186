# Warnings applied privately to every target of this project; they never
# reach a consumer of the library.
set(irc_warnings
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  -Wmissing-declarations -Wundef)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND irc_warnings -Wthread-safety)
endif()
# g++ 12 at -O3 reports overlapping copies inside libstdc++'s own string
# concatenation (GCC bug 105651), in code that copies nothing of the kind.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND
   CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND irc_warnings -Wno-restrict)
endif()
if(IRC_WERROR)
  list(APPEND irc_warnings -Werror)
endif()

function(irc_warnings target)
  target_compile_options(${target} PRIVATE ${irc_warnings})
endfunction()
