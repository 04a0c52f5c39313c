# cmake -DROOT=<folder> -DOUT=<file.cc> -P embed_files.cmake
#
# Writes a C++ source that holds every file below ROOT as bytes, for a program that serves
# its pages from inside itself. The table is `client::embeddedPageFiles()`.
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(body "// Generated from ${ROOT}; do not edit.\n#include \"client/pages/page_tree_data.h\"\n\nnamespace client {\nnamespace {\n")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  file(READ ${ROOT}/${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char f${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${f}\", std::string_view(f${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "constexpr EmbeddedFile kFiles[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND body "std::span<const EmbeddedFile> embeddedPageFiles() { return kFiles; }\n\n}  // namespace client\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
