# One static library per area of the source tree, each with the areas it may
# use. An area's library lists its sources; headers go with the .cpp of the
# same name, header-only files are listed under HEADERS. DEPENDS names the
# libraries whose headers the area includes (linked PUBLIC, since an area's
# headers may include theirs); they must lie below the area.
#
#   velmora_area_library(<name> SOURCES <file.cpp>... [HEADERS <file.hpp>...]
#                        DEPENDS <library>...)
#
# At the end of the configuration every area, with its files and dependencies,
# is written to <build dir>/area_libraries.txt; scripts/check-layers reads it
# and fails on an include that its library does not declare, a declared
# dependency that nothing includes, a header that no library owns, or a cycle.
set_property(GLOBAL PROPERTY VELMORA_AREA_RECORDS "")

function(velmora_area_library name)
  cmake_parse_arguments(A "" "" "SOURCES;HEADERS;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES} ${A_HEADERS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPENDS} PRIVATE velmora_flags)
  set(records "library ${name}")
  foreach(dep IN LISTS A_DEPENDS)
    list(APPEND records "depends ${dep}")
  endforeach()
  foreach(file IN LISTS A_SOURCES A_HEADERS)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    list(APPEND records "file ${file}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELMORA_AREA_RECORDS ${records})
endfunction()

function(velmora_write_area_list)
  get_property(records GLOBAL PROPERTY VELMORA_AREA_RECORDS)
  list(JOIN records "\n" text)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/area_libraries.txt CONTENT "${text}\n" @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velmora_write_area_list)
