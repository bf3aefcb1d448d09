# Run as a script: cmake -DSRC=<source tree> -DOUT=<generated .cpp> -P build_info_write.cmake
set(rev "")
set(time "")
set(modified "false")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} rev-parse HEAD
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(rev "")
  endif()
endif()
if(NOT rev STREQUAL "")
  set(ENV{TZ} UTC)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ
    OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} status --porcelain
    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT changes STREQUAL "")
    set(modified "true")
  endif()
endif()
file(WRITE ${OUT}.tmp
"// Generated at build time.
#include \"api/build_info.h\"
namespace kw::api {
extern const char* const kVcsRevision;
extern const char* const kVcsTime;
extern const bool kVcsModified;
const char* const kVcsRevision = \"${rev}\";
const char* const kVcsTime = \"${time}\";
const bool kVcsModified = ${modified};
}  // namespace kw::api
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
