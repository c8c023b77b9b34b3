# Turns tests/fixture/board_tree.txt into a C++ table for the unit tests' fixture and the
# end-to-end harness: -DINPUT=board_tree.txt -DOUTPUT=board_tree.hpp
file(STRINGS ${INPUT} lines)
set(entries "")
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^dir ([^ ]+)$")
    string(APPEND entries "    {BoardTreeKind::Folder, \"${CMAKE_MATCH_1}\", \"\"},\n")
  elseif(line MATCHES "^file ([^ ]+) ?(.*)$")
    string(APPEND entries "    {BoardTreeKind::File, \"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\"},\n")
  else()
    message(FATAL_ERROR "${INPUT}: cannot read the line: ${line}")
  endif()
endforeach()
file(WRITE ${OUTPUT}.new
"// Made by cmake/board_tree.cmake from tests/fixture/board_tree.txt; edit that list.
#pragma once

enum class BoardTreeKind { Folder, File };

struct BoardTreeEntry {
  BoardTreeKind kind;
  const char* path;     // relative to the board root
  const char* content;  // of a file
};

inline constexpr BoardTreeEntry kBoardTree[] = {
${entries}};
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
