# Writes the farm package's copyright file: HEAD (the station's own part), then a paragraph
# for the chart library with its version and licence from PACKAGE_JSON and its LICENSE
# file, the licence text indented as the copyright format wants it (a "." for an empty
# line). Without the library (no npm) the file holds HEAD alone.
file(READ ${HEAD} text)
if(EXISTS ${LICENSE} AND EXISTS ${PACKAGE_JSON})
  file(READ ${PACKAGE_JSON} package)
  string(JSON name GET "${package}" name)
  string(JSON version GET "${package}" version)
  string(JSON licence GET "${package}" license)
  file(READ ${LICENSE} body)
  string(REGEX MATCH "Copyright (\\(c\\) )?[^\n]*" copyright "${body}")
  string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" copyright "${copyright}")
  string(REGEX REPLACE "[ \t\r]+\n" "\n" body "${body}")
  string(REGEX REPLACE "\n+$" "" body "${body}")
  # Twice: the first pass marks every other line of a run of empty lines.
  string(REPLACE "\n\n" "\n.\n" body "${body}")
  string(REPLACE "\n\n" "\n.\n" body "${body}")
  string(REPLACE "\n" "\n " body " ${body}")
  string(APPEND text "Files: usr/share/marlune-data-server/uplot/*\n")
  string(APPEND text "Copyright: ${copyright}\n")
  string(APPEND text "Comment: ${name} ${version} from the npm registry\n")
  string(APPEND text "License: ${licence}\n${body}\n")
endif()
file(WRITE ${OUTPUT} "${text}")
