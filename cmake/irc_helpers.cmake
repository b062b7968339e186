# Warnings applied privately to every target of this project; they never
# reach a consumer of the library.
set(irc_warnings
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  -Wmissing-declarations -Wundef)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND irc_warnings -Wthread-safety)
endif()
if(IRC_WERROR)
  list(APPEND irc_warnings -Werror)
endif()

function(irc_warnings target)
  target_compile_options(${target} PRIVATE ${irc_warnings})
endfunction()
