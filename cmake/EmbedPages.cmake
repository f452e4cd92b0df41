# Turns the files of the web folder into a C++ source: each file compressed with Brotli, in a
# table sorted by its request path ("/" and the path inside the folder), with its plain size;
# beside it, one content-security source expression per script file ("'sha256-" and the Base64
# form of the SHA-256 of the file's bytes, then "'"), for the pages' policy.
# Run as: cmake -DWEB_DIR=... -DOUT=... -DBROTLI=... -P EmbedPages.cmake
# With BROTLI empty the files are embedded as they are (the Windows build).

# The Base64 form (with padding) of the bytes given as hexadecimal digits.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(at 0)
  while(at LESS length)
    math(EXPR left "${length} - ${at}")
    if(left GREATER_EQUAL 6)
      set(bytes 3)
    else()
      math(EXPR bytes "${left} / 2")
    endif()
    math(EXPR digits "${bytes} * 2")
    string(SUBSTRING "${hex}" ${at} ${digits} group)
    math(EXPR value "(0x${group}) << (8 * (3 - ${bytes}))")
    foreach(shift 18 12 6 0)
      math(EXPR sextet "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${sextet} 1 letter)
      string(APPEND result "${letter}")
    endforeach()
    if(bytes EQUAL 2)
      string(REGEX REPLACE ".$" "=" result "${result}")
    elseif(bytes EQUAL 1)
      string(REGEX REPLACE "..$" "==" result "${result}")
    endif()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(hashes "")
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
  if(rel MATCHES "\\.js$")
    file(SHA256 ${path} digest)
    hex_to_base64(${digest} digest64)
    string(APPEND hashes "    {\"/${rel}\", \"'sha256-${digest64}'\"},\n")
  endif()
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
const ScriptHash kScriptHashes[] = {
${hashes}};
}  // namespace

std::span<const EmbeddedFile> embedded_files() {
  return kFiles;
}

std::span<const ScriptHash> embedded_script_hashes() {
  return kScriptHashes;
}

}  // namespace qx::shell
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
