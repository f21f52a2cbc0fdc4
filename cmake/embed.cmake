# vexa_embed(OUTPUT file.cpp BASE dir FILES f1 f2 ...)
# Generates a C++ source that holds each file as a byte array, looked up at run time by its
# path relative to BASE through core::embeddedAsset() (core/embed.h). The source is rebuilt
# whenever one of the files changes.
set(VEXA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_generate.cmake)

function(vexa_embed)
  cmake_parse_arguments(E "" "OUTPUT;BASE" "FILES" ${ARGN})
  list(SORT E_FILES)
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${E_OUTPUT} -DBASE=${E_BASE} "-DFILES=${files_arg}"
            -P ${VEXA_EMBED_SCRIPT}
    DEPENDS ${E_FILES} ${VEXA_EMBED_SCRIPT}
    COMMENT "Embedding assets"
    VERBATIM)
endfunction()
