# The web client and its browser libraries, packed into one archive linked into the binary.
add_executable(pack_assets tools/pack_assets.cpp)

set(KW_WEB ${CMAKE_SOURCE_DIR}/web)
set(KW_NODE ${KW_WEB}/node_modules)
file(GLOB_RECURSE KW_PUBLIC_FILES CONFIGURE_DEPENDS ${KW_WEB}/public/*)
set(KW_ASSET_BLOB ${CMAKE_BINARY_DIR}/assets.bin)

add_custom_command(
  OUTPUT ${KW_ASSET_BLOB}
  COMMAND pack_assets ${KW_ASSET_BLOB}
    page/index.html=${KW_WEB}/public/index.html
    public/=${KW_WEB}/public/
    public/vendor/monaco/min/=${KW_NODE}/monaco-editor/min/
    public/vendor/xterm/lib/=${KW_NODE}/@xterm/xterm/lib/
    public/vendor/xterm/css/=${KW_NODE}/@xterm/xterm/css/
    public/vendor/xterm-addon-fit/lib/=${KW_NODE}/@xterm/addon-fit/lib/
    public/vendor/marked/lib/=${KW_NODE}/marked/lib/
  DEPENDS pack_assets ${KW_PUBLIC_FILES} ${KW_WEB}/package-lock.json
  COMMENT "Packing web assets"
  VERBATIM)

set(KW_ASSET_SRC ${CMAKE_BINARY_DIR}/assets_blob.cpp)
file(WRITE ${KW_ASSET_SRC}.in
"// Generated: the packed web assets.
asm(\".section .rodata\\n\"
    \".global kw_assets_begin\\n\"
    \".global kw_assets_end\\n\"
    \".balign 16\\n\"
    \"kw_assets_begin:\\n\"
    \".incbin \\\"${KW_ASSET_BLOB}\\\"\\n\"
    \"kw_assets_end:\\n\"
    \".previous\\n\");
")
configure_file(${KW_ASSET_SRC}.in ${KW_ASSET_SRC} COPYONLY)
set_source_files_properties(${KW_ASSET_SRC} PROPERTIES OBJECT_DEPENDS ${KW_ASSET_BLOB})

add_library(kw_assets STATIC ${KW_ASSET_SRC} ${CMAKE_SOURCE_DIR}/src/assets/archive.cpp)
target_include_directories(kw_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
