# Writes the page's files into a C++ source as byte arrays, with a content
# hash of each for its ETag: the files are part of the binary, so skiffd
# serves the page it was built with, from anywhere it is installed.
#   cmake -DOUT=assets_data.cc -DBASE=dir -DFILES="a;b" -P embed.cmake
set(text "// Made at build time by embed.cmake from the page's files; not to be edited.\n")
string(APPEND text "#include \"internal/localdeploy/web/assets.h\"\n\nnamespace localdeploy::web {\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  file(SHA256 "${BASE}/${name}" sum)
  string(SUBSTRING "${sum}" 0 20 sum)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of a few hundred bytes keep the compiler's memory small.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND text "constexpr unsigned char kFile${index}[] = {\n${bytes}};\n\n")
  string(APPEND table "    {\"/${name}\", Bytes(kFile${index}, ${size}), \"\\\"${sum}\\\"\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "std::string_view Bytes(const unsigned char* data, std::size_t size) {\n")
string(APPEND text "  return {reinterpret_cast<const char*>(data), size};\n}\n\n}  // namespace\n\n")
string(APPEND text "std::span<const Asset> Assets() {\n  static const Asset kAssets[] = {\n${table}  };\n")
string(APPEND text "  return kAssets;\n}\n\n}  // namespace localdeploy::web\n")
# Written only when it changed, so that a configure alone rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
