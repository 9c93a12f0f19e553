# Writes the GResource description listing every file of the built interface.
cmake_minimum_required(VERSION 3.25)
#   cmake -DDIST=<built folder> -DOUT=<xml file> -P gresource.cmake
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "The interface build left no index.html in ${DIST}.")
endif()
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/wrenhollow/ui/\">\n")
# Stored as they are: the page waits for each file it loads while the program serves it, and
# unpacking the script bundle took longer than the rest of serving it.
foreach(file IN LISTS files)
  string(APPEND xml "    <file>${file}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT} "${xml}")
