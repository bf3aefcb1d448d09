# The source revision the binary was built from, shown by the version endpoint. A step of
# every build writes the file, but only touches it when the revision or the tree's state
# changed, so an unchanged tree recompiles nothing.
set(KW_BUILD_INFO_SRC ${CMAKE_BINARY_DIR}/generated/build_info_data.cpp)
add_custom_target(kw_build_info
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${KW_BUILD_INFO_SRC}
    -P ${CMAKE_SOURCE_DIR}/cmake/build_info_write.cmake
  BYPRODUCTS ${KW_BUILD_INFO_SRC}
  COMMENT "Recording the source revision"
  VERBATIM)
