# Turns the files of the web folder into a C++ source: each file compressed with Brotli, in a
# table sorted by its request path ("/" and the path inside the folder), with its plain size.
# Run as: cmake -DWEB_DIR=... -DOUT=... -DBROTLI=... -P EmbedPages.cmake
# With BROTLI empty the files are embedded as they are (the Windows build).

file(GLOB_RECURSE files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
get_filename_component(out_dir ${OUT} DIRECTORY)
set(tmp ${out_dir}/embed-tmp.br)
foreach(rel ${files})
  set(path ${WEB_DIR}/${rel})
  if(BROTLI)
    execute_process(COMMAND ${BROTLI} --best --stdout --force ${path}
                    OUTPUT_FILE ${tmp} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "brotli failed on ${path}")
    endif()
    file(READ ${tmp} hex HEX)
  else()
    file(READ ${path} hex HEX)
  endif()
  file(SIZE ${path} plain_size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "constexpr unsigned char k${index}[] = {\n${bytes}};\n")
  string(APPEND entries "    {\"/${rel}\", k${index}, sizeof k${index}, ${plain_size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(EXISTS ${tmp})
  file(REMOVE ${tmp})
endif()

file(WRITE ${OUT}.new "// Generated from the web folder at build time; do not edit.
#include \"shell/embedded_pages.h\"

namespace qx::shell {
namespace {
${arrays}
const EmbeddedFile kFiles[] = {
${entries}};
}  // namespace

std::span<const EmbeddedFile> embedded_files() {
  return kFiles;
}

}  // namespace qx::shell
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
